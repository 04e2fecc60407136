// Merges made outside the cache's lock: a recording thread whose lane has grown to a payload
// takes a slice of every lane under the lock, builds payloads from it without the lock while
// other threads record and merge theirs, and hands them over numbered, so that they are taken
// in, and sent, in the order the slices were taken.
#include "EventCacheDetached.h"

#include "EventCacheSizeRule.h"
#include "EventCacheWarning.h"
#include "EventLane.h"
#include "PayloadJson.h"

#include <optional>
#include <type_traits>
#include <utility>

namespace
{
	// Set while this thread merges a slice: an event that a log output records meanwhile (on a
	// logging thread of the host's, say) only goes into its lane.
	thread_local bool bMergingDetached = false;

	// A log line of the merge, written once the merge holds nothing of the cache's.
	struct FDeferredLine
	{
		FString VeryVerbose;
		std::optional<FSlowOrLargeWarning> Warning;
	};
}

// Builds payloads from a slice's events as the merge under the lock builds them, by the same
// size rule, into payloads of its own.
class FAnalyticsProviderVQEventCache::FDetachedMerge final : public FEventLanes::ITake
{
public:
	FDetachedMerge(FAnalyticsProviderVQEventCache& InCache, FDetachedResult& InOut, TArray<uint8> InDefaults)
		: Cache(InCache)
		, Out(InOut)
		, Defaults(std::move(InDefaults))
	{
	}
	bool Take(const FLaneEvent& Event, const uint8* Text) override
	{
		const int64 Estimate = Event.OwnEstimate + Defaults.Num();
		if (EventCacheSizeRule::WouldOverflow(Out.OpenLength, Estimate, Cache.MaximumPayloadSize)) [[unlikely]]
		{
			if (HOST_LOG_ACTIVE(LogAnalytics, VeryVerbose))
			{
				Lines.push_back(FDeferredLine{ EventCacheSizeRule::OverflowLine(Text, Event.HeadEnd, Cache.MaximumPayloadSize, Out.OpenLength, Estimate), std::nullopt });
			}
			Finish();
		}
		GrowEntriesWhenFull(Out.OpenInfos);
		const int32 Length = Out.OpenLength;
		const int32 DateOffsetIndex = FPayloadWriter::PlaceEvent(Out.OpenBytes, Length - 2, Text, Event.HeadEnd, Event.TextBytes, Defaults, Out.OpenInfos.IsEmpty(), Out.OpenLength);
		Out.OpenInfos.Add(FCachedEventInfo{ Event.UtcTicks, DateOffsetIndex, Out.OpenLength - Length });
		return true;
	}
	// Writes the lines the merge held back.
	void EmitLines() const
	{
		for (const FDeferredLine& Line : Lines)
		{
			if (Line.Warning)
			{
				EmitSlowOrLargeWarning(*Line.Warning);
			}
			else
			{
				HOST_LOG(LogAnalytics, VeryVerbose, TEXT("%s"), Line.VeryVerbose);
			}
		}
	}

private:
	void Finish()
	{
		if (Out.OpenInfos.IsEmpty())
		{
			return;
		}
		const double StartSeconds = FPlatformTime::Seconds();
		Out.Finished.push_back(Cache.SealPayload(Out.OpenBytes, Out.OpenInfos, Out.OpenLength, 0));
		Out.OpenLength = Cache.TakeSpares(Out.OpenBytes, Out.OpenInfos);
		const FQueuedPayload& Done = Out.Finished.back();
		if (std::optional<FSlowOrLargeWarning> Warning = PrepareSlowOrLargeWarning(Cache.MaximumPayloadSize, FPlatformTime::Seconds() - StartSeconds, Done.Bytes, Done.Infos))
		{
			Lines.push_back(FDeferredLine{ FString(), std::move(Warning) });
		}
	}

	FAnalyticsProviderVQEventCache& Cache;
	FDetachedResult& Out;
	const TArray<uint8> Defaults;
	std::vector<FDeferredLine> Lines;
};

void FAnalyticsProviderVQEventCache::MergeDetached()
{
	// Never within a merge of this thread's, nor waiting: the thread records on meanwhile.
	if (bMergingDetached || !CacheLock.TryLock())
	{
		return;
	}
	FEventLanes::FSlice Slice;
	FDetachedResult Result;
	TArray<uint8> Defaults;
	uint64 Ticket = 0;
	{
		const FRecursiveScopeLock Guard(CacheLock, std::adopt_lock);
		if (bInsertingRecorded)
		{
			return;
		}
		if (Journal.load(std::memory_order_relaxed) != nullptr)
		{
			// Every event must be in the payload, and the journal, in the order it sees them.
			InsertRecorded();
			return;
		}
		AbsorbDetached();
		Slice = Lanes->TakeSlice();
		if (Slice.IsEmpty())
		{
			return;
		}
		Ticket = Detached->Begin();
		if (!bPayloadDetached)
		{
			// No other merge has it: this one goes on with the payload being built.
			bPayloadDetached = true;
			Result.OpenBytes = std::exchange(PayloadBuffer, TArray<uint8>());
			Result.OpenInfos = std::exchange(CachedEventInfos, TArray<FCachedEventInfo>());
			Result.OpenLength = std::exchange(PayloadLength, 0);
		}
		else
		{
			Result.OpenLength = TakeSpares(Result.OpenBytes, Result.OpenInfos);
		}
		// The default attributes change only once every merge has ended (SetDefaultAttributes
		// merges first), but this copy keeps the merge off the fields the lock guards.
		Defaults = DefaultAttributesJson;
	}
	bMergingDetached = true;
	FDetachedMerge Merge(*this, Result, std::move(Defaults));
	FEventLanes::MergeSlice(Slice, Merge);
	Detached->End(Ticket, std::move(Result));
	// The owner's next look at the lanes then takes in what this merge built.
	Lanes->MarkPending();
	bMergingDetached = false;
	Merge.EmitLines();
}

void FAnalyticsProviderVQEventCache::SettleDetached()
{
	// The merges running hold no lock this thread may hold: they end by themselves.
	Detached->WaitBelow(Detached->Issued());
	AbsorbDetached();
}

bool FAnalyticsProviderVQEventCache::MergeUnlessDetached(bool bUntilFinished)
{
	// Waiting here would hold the lock that lets further merges begin.
	AbsorbDetached();
	if (Detached->Running() > 0)
	{
		return false;
	}
	InsertRecorded(bUntilFinished);
	return true;
}

void FAnalyticsProviderVQEventCache::AbsorbDetached()
{
	// Results and their payloads are moved, never copied, as the board and the vectors hold them.
	static_assert(std::is_nothrow_move_constructible_v<FDetachedResult>);
	bool bTookAny = false;
	while (std::optional<TMergeBoard<FDetachedResult>::FReady> Taken = Detached->TakeNext())
	{
		bTookAny = true;
		FDetachedResult& Result = Taken->Result;
		for (FQueuedPayload& Payload : Result.Finished)
		{
			FlushQueue.push_back(std::move(Payload));
		}
		if (Taken->Ticket + 1 == Detached->Issued())
		{
			// The newest merge's open payload is the one being built from now on.
			PayloadBuffer = std::move(Result.OpenBytes);
			CachedEventInfos = std::move(Result.OpenInfos);
			PayloadLength = Result.OpenLength;
			NumInPayload.store(CachedEventInfos.Num(), std::memory_order_relaxed);
			bPayloadDetached = false;
		}
		else if (!Result.OpenInfos.IsEmpty())
		{
			// A later merge's events come after its events: it is finished here.
			FlushQueue.push_back(SealPayload(Result.OpenBytes, Result.OpenInfos, Result.OpenLength, 0));
		}
		else
		{
			RecycleBuffer(std::move(Result.OpenBytes));
		}
	}
	if (bTookAny)
	{
		NumFlushesQueued.store(int32(FlushQueue.size()), std::memory_order_relaxed);
	}
}
