// The flow tracker measures named stages of a game (flows) and the steps inside them (sub-flows);
// each one, once finished, becomes an event on the provider it was given. Open flows form a
// stack: a sub-flow started without a parent joins the newest, and EndFlow without a name ends it. Ending a flow ends its open
// sub-flows first (each reported as a success), then records the flow event with every sub-flow's
// time and the attributes the sub-flows were ended with, then flushes the provider.
//
// Settings: the constructor takes the flow and sub-flow event names and schema versions; the
// defaults are "Flow" and "SubFlow", both at version 1. Destroying a tracker ends its open flows
// as EndSession does, so none is lost silently. A sub-flow whose name is not a valid attribute
// name ("EventName", "DateOffset" in any case, or empty) reports its time in the flow event under
// "SubFlow_" followed by the name (for instance "SubFlow_EventName").
//
// Clocks: "StartUTC" comes from the UTC clock, every time in seconds from the host's monotonic
// clock, so a UTC clock that steps back or forward changes no time and never ends anything twice;
// a time is never negative.
//
// Threads: a single mutex serialises everything but SetProvider and StartSession, and stays locked
// while the provider records and flushes (a provider that calls back into the tracker would
// deadlock). Starting flows or sub-flows and ending sub-flows work from any thread. Ending a flow
// flushes the provider, so EndFlow, EndSession and the destructor belong to the ticker's thread.
// SetProvider is called before other threads start flows, or while no other operation runs.
#pragma once

#include "AnalyticsVQApi.h"
#include "IAnalyticsProviderVQ.h"

#include "HostMutex.h"

class ANALYTICSVQ_API FAnalyticsFlowTracker
{
public:
	explicit FAnalyticsFlowTracker(const FString& InFlowEventName = TEXT("Flow"), const FString& InSubFlowEventName = TEXT("SubFlow"),
		uint32 InFlowSchemaVersion = 1, uint32 InSubFlowSchemaVersion = 1);
	// Ends every open flow as EndSession does.
	~FAnalyticsFlowTracker();
	FAnalyticsFlowTracker(const FAnalyticsFlowTracker&) = delete;
	FAnalyticsFlowTracker& operator=(const FAnalyticsFlowTracker&) = delete;

	// Keeps a reference to InProvider (which may be null) and drops the previous one.
	void SetProvider(TSharedPtr<IAnalyticsProviderVQ>& InProvider);
	// Does nothing; sessions begin with the provider.
	void StartSession();
	// Ends every open flow, newest first, as failures, then drops the provider.
	void EndSession();

	// Starts a flow; returns its identifier (never the all-zero GUID).
	FGuid StartFlow(const FName& FlowName);
	// Starts a sub-flow under the newest open flow; the all-zero GUID when no flow is open.
	FGuid StartSubFlow(const FName& SubFlowName);
	// Starts a sub-flow under FlowGuid; the all-zero GUID when that flow is not open.
	FGuid StartSubFlow(const FName& SubFlowName, const FGuid& FlowGuid);

	// Ends a sub-flow and records its event; true when it exists (also when it had already ended,
	// then nothing is recorded again). False for the all-zero GUID or an unknown one.
	bool EndSubFlow(const FGuid& SubFlowGuid, bool bSuccess = true, const TArray<FAnalyticsEventAttribute>& Attributes = {});
	// The same for the last sub-flow started under SubFlowName; false when the name has no entry.
	bool EndSubFlow(const FName& SubFlowName, bool bSuccess = true, const TArray<FAnalyticsEventAttribute>& Attributes = {});

	// Ends the last flow started under FlowName; false when the name has no entry.
	bool EndFlow(const FName& FlowName, bool bSuccess = true, const TArray<FAnalyticsEventAttribute>& Attributes = {});
	// Ends the newest open flow; false when none is open.
	bool EndFlow(bool bSuccess = true, const TArray<FAnalyticsEventAttribute>& Attributes = {});
	// Ends the flow FlowGuid; false for the all-zero GUID or a flow that is not open.
	bool EndFlow(const FGuid& FlowGuid, bool bSuccess = true, const TArray<FAnalyticsEventAttribute>& Attributes = {});

private:
	struct FFlowData
	{
		FName FlowName;
		FGuid FlowGuid;
		FDateTime StartTime;
		double StartSeconds = 0.0;
		uint32 ThreadId = 0;
		double WallTimeInSec = 0.0;
		TArray<FGuid> SubFlowGuids;
	};

	struct FSubFlowData
	{
		FName FlowName;
		FGuid FlowGuid;
		FName SubFlowName;
		FGuid SubFlowGuid;
		FDateTime StartTime;
		double StartSeconds = 0.0;
		uint32 ThreadId = 0;
		double TimeInSec = 0.0;
		bool bEnded = false;
		bool bSuccess = false;
		TArray<FAnalyticsEventAttribute> Attributes;
	};

	// Workers: run with Lock held.
	FGuid StartSubFlowInternal(const FName& SubFlowName, const FGuid& FlowGuid) REQUIRES(Lock);
	bool EndSubFlowInternal(const FGuid& SubFlowGuid, bool bSuccess, const TArray<FAnalyticsEventAttribute>& Attributes) REQUIRES(Lock);
	bool EndFlowInternal(const FGuid& FlowGuid, bool bSuccess, const TArray<FAnalyticsEventAttribute>& Attributes) REQUIRES(Lock);
	void AppendSubFlowResults(const FFlowData& Flow, TArray<FAnalyticsEventAttribute>& Attributes) REQUIRES(Lock);
	void RemoveFlow(const FFlowData& Flow) REQUIRES(Lock);
	void EndAllFlows() REQUIRES(Lock);

	TMap<FName, FGuid> FlowGuidsByName GUARDED_BY(Lock);
	TMap<FGuid, FFlowData> Flows GUARDED_BY(Lock);
	TMap<FName, FGuid> SubFlowGuidsByName GUARDED_BY(Lock);
	TMap<FGuid, FSubFlowData> SubFlows GUARDED_BY(Lock);
	TArray<FGuid> OpenFlowGuids GUARDED_BY(Lock);
	FMutex Lock;
	TSharedPtr<IAnalyticsProviderVQ> Provider GUARDED_BY(Lock);
	uint32 FlowSchemaVersion;
	FString FlowEventName;
	uint32 SubFlowSchemaVersion;
	FString SubFlowEventName;
};
