/*
 * Times named flows and the sub-flows inside them, and turns each ended one into an analytics
 * event. Starting one stores a record under a new Guid; ending a sub-flow sends its event but
 * keeps its record, because the flow's own event later gathers the sub-flows' times and
 * attributes. Ending the flow closes what is still open beneath it, sends the summary, flushes the
 * provider and only then drops the records. One lock guards all the maps and the list of open
 * flows: the public calls take it, and the Internal methods and helpers rely on it being held.
 */
#include "AnalyticsFlowTracker.h"

#include <algorithm>

namespace
{
	// The monotonic time since StartSeconds; a test clock may be set back, so never below zero.
	double SecondsSince(double StartSeconds)
	{
		return std::max(0.0, FPlatformTime::Seconds() - StartSeconds);
	}

	// Ticks are 100 ns long, so 15,000,000 ticks past the epoch give 1.5. The epoch is subtracted
	// before the conversion to double, which keeps the fraction precise.
	double UnixSeconds(const FDateTime& Time)
	{
		return double(Time.GetTicks() - FDateTime::UnixEpochTicks) / 10000000.0;
	}

	FString GuidText(const FGuid& Guid)
	{
		FString Text;
		Guid.AppendString(Text, EGuidFormats::Digits);
		return Text;
	}

	// The attribute name under which a sub-flow's time goes into its flow's event. A name that
	// attributes may not carry would stop the process, so it is prefixed into a valid one.
	FString SubFlowTimeName(const FName& SubFlowName)
	{
		const FString Name = SubFlowName.ToString();
		return FAnalyticsEventAttribute::IsValidAttributeName(Name) ? Name : FString(TEXT("SubFlow_")) + Name;
	}

	bool HasAttributeNamed(const TArray<FAnalyticsEventAttribute>& Attributes, const FString& Name)
	{
		return Attributes.ContainsByPredicate([&Name](const FAnalyticsEventAttribute& Existing) { return Existing.GetName() == Name; });
	}
}

FAnalyticsFlowTracker::FAnalyticsFlowTracker(const FString& InFlowEventName, const FString& InSubFlowEventName,
	uint32 InFlowSchemaVersion, uint32 InSubFlowSchemaVersion)
	: FlowSchemaVersion(InFlowSchemaVersion)
	, FlowEventName(InFlowEventName)
	, SubFlowSchemaVersion(InSubFlowSchemaVersion)
	, SubFlowEventName(InSubFlowEventName)
{
}

FAnalyticsFlowTracker::~FAnalyticsFlowTracker()
{
	EndSession();
}

// Open flows are left alone: an event goes to whichever provider is set when its flow or sub-flow
// ends, not when it started.
void FAnalyticsFlowTracker::SetProvider(const TSharedPtr<IAnalyticsProviderVQ>& InProvider)
{
	const FScopeLock Guard(Lock);
	Provider = InProvider;
}

void FAnalyticsFlowTracker::StartSession()
{
}

// Flows must end while the provider is still set, or their events would be lost. Afterwards the
// tracker has no provider, so flows can still be started and ended but record nothing until
// SetProvider is called again.
void FAnalyticsFlowTracker::EndSession()
{
	const FScopeLock Guard(Lock);
	EndAllFlows();
	Provider.Reset();
}

void FAnalyticsFlowTracker::EndAllFlows()
{
	// Terminates because EndFlowInternal takes the flow it ends out of OpenFlowGuids. The Guid is
	// copied first, since a reference into the array would not survive that removal.
	while (!OpenFlowGuids.IsEmpty())
	{
		const FGuid Newest = OpenFlowGuids.Last();
		// The flow is reported as failed, yet its sub-flows that are still open are reported as
		// successful by AppendSubFlowResults.
		EndFlowInternal(Newest, false, {});
	}
}

FGuid FAnalyticsFlowTracker::StartFlow(const FName& FlowName)
{
	const FScopeLock Guard(Lock);
	FFlowData Flow;
	Flow.FlowName = FlowName;
	Flow.FlowGuid = FGuid::NewGuid();
	Flow.StartTime = FDateTime::UtcNow();
	Flow.StartSeconds = FPlatformTime::Seconds();
	Flow.ThreadId = FPlatformTLS::GetCurrentThreadId();
	const FGuid Guid = Flow.FlowGuid;
	FlowGuidsByName.Add(FlowName, Guid);
	Flows.Add(Guid, std::move(Flow));
	OpenFlowGuids.Add(Guid);
	return Guid;
}

// Attaches to the newest open flow of the whole tracker, whichever thread started it. Code that
// runs beside other flows should pass the flow's Guid instead.
FGuid FAnalyticsFlowTracker::StartSubFlow(const FName& SubFlowName)
{
	const FScopeLock Guard(Lock);
	if (OpenFlowGuids.IsEmpty())
	{
		// An invalid Guid tells the caller that nothing was started; passing it on to EndSubFlow
		// is harmless and returns false.
		return FGuid();
	}
	return StartSubFlowInternal(SubFlowName, OpenFlowGuids.Last());
}

FGuid FAnalyticsFlowTracker::StartSubFlow(const FName& SubFlowName, const FGuid& FlowGuid)
{
	const FScopeLock Guard(Lock);
	return StartSubFlowInternal(SubFlowName, FlowGuid);
}

FGuid FAnalyticsFlowTracker::StartSubFlowInternal(const FName& SubFlowName, const FGuid& FlowGuid)
{
	FFlowData* Flow = Flows.Find(FlowGuid);
	if (!Flow)
	{
		return FGuid();
	}
	FSubFlowData SubFlow;
	// The flow's name and Guid are copied in, so the sub-flow's event can be built without looking
	// up the flow.
	SubFlow.FlowName = Flow->FlowName;
	SubFlow.FlowGuid = Flow->FlowGuid;
	SubFlow.SubFlowName = SubFlowName;
	SubFlow.SubFlowGuid = FGuid::NewGuid();
	SubFlow.StartTime = FDateTime::UtcNow();
	SubFlow.StartSeconds = FPlatformTime::Seconds();
	SubFlow.ThreadId = FPlatformTLS::GetCurrentThreadId();
	const FGuid Guid = SubFlow.SubFlowGuid;
	SubFlowGuidsByName.Add(SubFlowName, Guid);
	Flow->SubFlowGuids.Add(Guid);
	SubFlows.Add(Guid, std::move(SubFlow));
	return Guid;
}

bool FAnalyticsFlowTracker::EndSubFlow(const FGuid& SubFlowGuid, bool bSuccess, const TArray<FAnalyticsEventAttribute>& Attributes)
{
	const FScopeLock Guard(Lock);
	return EndSubFlowInternal(SubFlowGuid, bSuccess, Attributes);
}

bool FAnalyticsFlowTracker::EndSubFlow(const FName& SubFlowName, bool bSuccess, const TArray<FAnalyticsEventAttribute>& Attributes)
{
	const FScopeLock Guard(Lock);
	const FGuid* Guid = SubFlowGuidsByName.Find(SubFlowName);
	return Guid && EndSubFlowInternal(*Guid, bSuccess, Attributes);
}

bool FAnalyticsFlowTracker::EndSubFlowInternal(const FGuid& SubFlowGuid, bool bSuccess, const TArray<FAnalyticsEventAttribute>& Attributes)
{
	FSubFlowData* SubFlow = SubFlowGuid.IsValid() ? SubFlows.Find(SubFlowGuid) : nullptr;
	if (!SubFlow)
	{
		return false;
	}
	// The first result stands: a second end sends no event and changes neither time nor
	// attributes. AppendSubFlowResults depends on this, as it ends each sub-flow of the flow
	// again.
	if (SubFlow->bEnded)
	{
		return true;
	}
	SubFlow->bEnded = true;
	SubFlow->bSuccess = bSuccess;
	SubFlow->TimeInSec = SecondsSince(SubFlow->StartSeconds);
	// Only the caller's attributes are kept for the flow's event. The standard fields below go
	// into a separate copy, so they never reach the merge.
	SubFlow->Attributes = Attributes;

	TArray<FAnalyticsEventAttribute> EventAttributes = Attributes;
	EventAttributes.Emplace(TEXT("SchemaVersion"), SubFlowSchemaVersion);
	EventAttributes.Emplace(TEXT("SubFlowGUID"), GuidText(SubFlow->SubFlowGuid));
	EventAttributes.Emplace(TEXT("SubFlowName"), SubFlow->SubFlowName.ToString());
	EventAttributes.Emplace(TEXT("FlowGUID"), GuidText(SubFlow->FlowGuid));
	EventAttributes.Emplace(TEXT("FlowName"), SubFlow->FlowName.ToString());
	EventAttributes.Emplace(TEXT("ThreadId"), SubFlow->ThreadId);
	EventAttributes.Emplace(TEXT("StartUTC"), UnixSeconds(SubFlow->StartTime));
	EventAttributes.Emplace(TEXT("TimeInSec"), SubFlow->TimeInSec);
	EventAttributes.Emplace(TEXT("Success"), bSuccess);
	// Without a provider the sub-flow still counts as ended, and its time still enters the flow's
	// total.
	if (Provider.IsValid())
	{
		Provider->RecordEvent(SubFlowEventName, EventAttributes);
	}
	return true;
}

bool FAnalyticsFlowTracker::EndFlow(const FName& FlowName, bool bSuccess, const TArray<FAnalyticsEventAttribute>& Attributes)
{
	const FScopeLock Guard(Lock);
	const FGuid* Guid = FlowGuidsByName.Find(FlowName);
	return Guid && EndFlowInternal(*Guid, bSuccess, Attributes);
}

bool FAnalyticsFlowTracker::EndFlow(bool bSuccess, const TArray<FAnalyticsEventAttribute>& Attributes)
{
	const FScopeLock Guard(Lock);
	if (OpenFlowGuids.IsEmpty())
	{
		return false;
	}
	const FGuid Newest = OpenFlowGuids.Last();
	return EndFlowInternal(Newest, bSuccess, Attributes);
}

bool FAnalyticsFlowTracker::EndFlow(const FGuid& FlowGuid, bool bSuccess, const TArray<FAnalyticsEventAttribute>& Attributes)
{
	const FScopeLock Guard(Lock);
	return EndFlowInternal(FlowGuid, bSuccess, Attributes);
}

// FlowGuid may refer to the entry in FlowGuidsByName that RemoveFlow deletes, so it must not be
// read after the clean-up; the copied record holds the Guid for that.
bool FAnalyticsFlowTracker::EndFlowInternal(const FGuid& FlowGuid, bool bSuccess, const TArray<FAnalyticsEventAttribute>& Attributes)
{
	FFlowData* FlowRecord = FlowGuid.IsValid() ? Flows.Find(FlowGuid) : nullptr;
	if (!FlowRecord)
	{
		return false;
	}
	FlowRecord->WallTimeInSec = SecondsSince(FlowRecord->StartSeconds);
	// A copy, because ending the sub-flows below records events and the record must stay intact
	// until the clean-up.
	const FFlowData Flow = *FlowRecord;

	TArray<FAnalyticsEventAttribute> EventAttributes = Attributes;
	EventAttributes.Emplace(TEXT("SchemaVersion"), FlowSchemaVersion);
	EventAttributes.Emplace(TEXT("FlowGUID"), GuidText(Flow.FlowGuid));
	EventAttributes.Emplace(TEXT("FlowName"), Flow.FlowName.ToString());
	EventAttributes.Emplace(TEXT("ThreadId"), Flow.ThreadId);
	EventAttributes.Emplace(TEXT("StartUTC"), UnixSeconds(Flow.StartTime));
	EventAttributes.Emplace(TEXT("Success"), bSuccess);
	EventAttributes.Emplace(TEXT("WallTimeInSec"), Flow.WallTimeInSec);
	// Comes after the caller's attributes and the standard fields, so those win when a sub-flow
	// attribute has the same name.
	AppendSubFlowResults(Flow, EventAttributes);

	if (Provider.IsValid())
	{
		Provider->RecordEvent(FlowEventName, EventAttributes);
		Provider->FlushEvents();
	}
	RemoveFlow(Flow);
	return true;
}

// Ends the flow's open sub-flows as successful, then merges their results in the order they were
// started. For attributes the first holder of a name wins: if the flow has Map = A and a sub-flow
// has Map = B, the event says A.
void FAnalyticsFlowTracker::AppendSubFlowResults(const FFlowData& Flow, TArray<FAnalyticsEventAttribute>& Attributes)
{
	double TotalTimeInSec = 0.0;
	for (const FGuid& SubFlowGuid : Flow.SubFlowGuids)
	{
		EndSubFlowInternal(SubFlowGuid, true, {});
		const FSubFlowData* SubFlow = SubFlows.Find(SubFlowGuid);
		if (!SubFlow)
		{
			continue;
		}
		for (const FAnalyticsEventAttribute& Attribute : SubFlow->Attributes)
		{
			if (!HasAttributeNamed(Attributes, Attribute.GetName()))
			{
				Attributes.Add(Attribute);
			}
		}
		// A sum, not a span: sub-flows of 3 s and 4 s that overlap within a 5 s flow give a
		// TotalTimeInSec of 7 beside a WallTimeInSec of 5.
		TotalTimeInSec += SubFlow->TimeInSec;
		Attributes.Emplace(SubFlowTimeName(SubFlow->SubFlowName), SubFlow->TimeInSec);
	}
	Attributes.Emplace(TEXT("TotalTimeInSec"), TotalTimeInSec);
}

// Flow must be a copy and not the record in Flows, because its name and Guid are still read after
// that record is removed.
void FAnalyticsFlowTracker::RemoveFlow(const FFlowData& Flow)
{
	for (const FGuid& SubFlowGuid : Flow.SubFlowGuids)
	{
		if (const FSubFlowData* SubFlow = SubFlows.Find(SubFlowGuid))
		{
			// The name is read from the record, so this has to come before the record's own
			// removal.
			SubFlowGuidsByName.Remove(SubFlow->SubFlowName);
			SubFlows.Remove(SubFlowGuid);
		}
	}
	Flows.Remove(Flow.FlowGuid);
	FlowGuidsByName.Remove(Flow.FlowName);
	// Flows may end in any order, so this one need not be last. RemoveAt keeps the order of the
	// rest, and Last() stays the newest open flow.
	const int32 Index = OpenFlowGuids.FindLast(Flow.FlowGuid);
	if (Index != INDEX_NONE)
	{
		OpenFlowGuids.RemoveAt(Index);
	}
}
