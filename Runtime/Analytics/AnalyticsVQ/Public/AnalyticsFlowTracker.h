// FAnalyticsFlowTracker reports how long parts of the game take. A flow is one such part (loading
// a level, playing a match); a sub-flow is a step of a flow (streaming the geometry, one round).
// Starting either hands back a GUID; ending it makes the tracker record an event on its provider:
// "SubFlow" for a sub-flow, and "Flow" for a flow, which lists the time of each of its sub-flows
// under that sub-flow's name, plus their sum.
//
// Open flows are kept newest on top: StartSubFlow without a flow GUID attaches to the newest open
// flow, and EndFlow with neither name nor GUID ends that one. A flow that ends while sub-flows of
// it still run closes them first, each counted a success; then the flow's own event goes out,
// carrying the attributes its sub-flows were ended with, and the provider is flushed.
//
// Settings: the constructor picks the two event names and their schema versions, "Flow" and
// "SubFlow" at version 1 unless told otherwise. Nothing vanishes unreported: the destructor ends
// whatever is still open, as EndSession would. A sub-flow name that cannot serve as an attribute
// name (empty, or "EventName" or "DateOffset" in any case) puts its time in the flow event under
// "SubFlow_" and the name, "SubFlow_EventName" for instance.
//
// Clocks: every duration is read from the host's monotonic clock and only "StartUTC" from the wall
// clock, so setting the wall clock back or forth alters no duration and cannot end anything twice;
// no duration comes out negative.
//
// Threads: one mutex covers every call but SetProvider and StartSession, and it is held while the
// provider records and flushes, so a provider callback that calls into the tracker deadlocks.
// Any thread may open a flow or a sub-flow and close a sub-flow. Ending a flow flushes
// the provider, which makes EndFlow, EndSession and the destructor calls for the ticker's thread.
// Call SetProvider before other threads use the tracker, or while none of its calls runs.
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

	// Shares ownership of InProvider (which may be null) and drops the previous one; a provider
	// straight from the module's factory may be passed.
	void SetProvider(const TSharedPtr<IAnalyticsProviderVQ>& InProvider);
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
