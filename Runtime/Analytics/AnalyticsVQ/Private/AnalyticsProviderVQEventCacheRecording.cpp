// AddToCache: an event is encoded on its own thread and goes into that thread's lane, or, with a
// journal attached, straight into the payload under the lock; and the merge of the lanes into
// the payload.
#include "AnalyticsProviderVQEventCache.h"

#include "EventCacheJournal.h"
#include "EventCacheSizeRule.h"
#include "EventLane.h"
#include "PayloadJson.h"

#include <algorithm>
#include <optional>

using EventCacheSizeRule::WouldOverflow;

namespace
{
	// Bytes of the head before the name's JSON text, and after it.
	constexpr int32 HeadBeforeName = 14;
	constexpr int32 HeadAfterName = 29;

	// The buffer a thread encodes its events into with a journal attached, kept from one event
	// to the next so that encoding allocates nothing once it has grown to the thread's usual
	// events; one grown past KeptScratchBytes is released. In use while an event is recorded: a
	// log line written meanwhile may reach an output that records an event on this same thread,
	// which then encodes into a buffer of its own.
	struct FThreadScratch
	{
		TArray<uint8> Bytes;
		bool bInUse = false;
	};
	thread_local FThreadScratch ThreadScratch;
	constexpr int32 KeptScratchBytes = 16384;

	// Holders keep the lock for well under a microsecond, so a waiter tries for a while before it
	// sleeps in the mutex: threads that sleep and wake in turn for every event would hand the lock
	// over at the cost of two system calls each.
	void LockSpinning(FRecursiveMutex& Lock) ACQUIRE(Lock)
	{
		for (int32 Spin = 0; Spin < 4000; ++Spin)
		{
			if (Lock.TryLock())
			{
				return;
			}
			EventLane::CpuRelax();
		}
		Lock.Lock();
	}

	// The size estimate of an event without the default attributes (which the lock guards),
	// without the payload's closing ]} that its text carries.
	int64 EstimateOwnSize(const FString& EventName, const TArray<FAnalyticsEventAttribute>* Attributes)
	{
		return PayloadJson::EstimateEventParts(EventName, Attributes) - 2;
	}
}

// Inserts each event that the lanes hand over.
class FAnalyticsProviderVQEventCache::FLaneMerge final : public FEventLanes::ITake
{
public:
	FLaneMerge(FAnalyticsProviderVQEventCache& InCache, bool bInUntilFinished) REQUIRES(InCache.CacheLock)
		: Cache(InCache)
		, QueuedBefore(InCache.FlushQueue.size())
		, bUntilFinished(bInUntilFinished)
	{
	}
	// Runs within the merge that InsertRecorded makes, under the cache's lock.
	bool Take(const FLaneEvent& Event, const uint8* Text) override REQUIRES(Cache.CacheLock)
	{
		Cache.InsertEncoded(Text, Event.HeadEnd, Event.TextBytes, Event.OwnEstimate, Event.UtcTicks);
		return !bUntilFinished || Cache.FlushQueue.size() == QueuedBefore;
	}

private:
	FAnalyticsProviderVQEventCache& Cache;
	const size_t QueuedBefore;
	const bool bUntilFinished;
};

void FAnalyticsProviderVQEventCache::AddToCache(const FString& EventName, const TArray<FAnalyticsEventAttribute>& Attributes)
{
	AppendEvent(EventName, &Attributes);
}

void FAnalyticsProviderVQEventCache::AddToCache(const FString& EventName)
{
	AppendEvent(EventName, nullptr);
}

void FAnalyticsProviderVQEventCache::AppendEvent(const FString& EventName, const TArray<FAnalyticsEventAttribute>* Attributes)
{
	const int64 OwnEstimate = EstimateOwnSize(EventName, Attributes);
	if (Journal.load(std::memory_order_relaxed) != nullptr)
	{
		// A lane's event would not survive a crash: with a journal it goes in at once.
		JournalEvent(EventName, Attributes, OwnEstimate);
		return;
	}
	// Encodes the event into the lane; the writer outlives the lane's hold, as its destructor
	// may log (and a log output may record an event on this thread).
	class FLaneWrite final : public FEventLanes::IWrite
	{
	public:
		FLaneWrite(const FString& InName, const TArray<FAnalyticsEventAttribute>* InAttributes, int64 InOwnEstimate)
			: Name(InName)
			, Attributes(InAttributes)
			, OwnEstimate(InOwnEstimate)
		{
		}
		void Write(TArray<uint8>::FStorage& Text, int32 Start, FLaneEvent& Record) override
		{
			FPayloadWriter& Writer = Written.emplace(Text, Start, OwnEstimate + 2);
			Record.HeadEnd = Writer.EventParts(Name, Attributes, OwnEstimate + 2) - Start;
			Record.TextBytes = Writer.Position() - Start;
			Record.OwnEstimate = OwnEstimate;
		}
		int32 InvalidFragments() const { return Written->InvalidFragments(); }

	private:
		const FString& Name;
		const TArray<FAnalyticsEventAttribute>* const Attributes;
		const int64 OwnEstimate;
		std::optional<FPayloadWriter> Written;
	};
	FLaneWrite Write(EventName, Attributes, OwnEstimate);
	// Room for the estimate twice over: a piece that outgrows its share makes room for its own
	// worst case and the whole estimate again, which should not move a nearly full block (one
	// grown past the largest size is not kept for reuse).
	const int64 Waiting = Lanes->Append(size_t(2 * (OwnEstimate + 2) + 64), Write);
	// Tested first: most events have no invalid fragment, and the counter's line is shared.
	if (Write.InvalidFragments() > 0)
	{
		NumInvalidFragments.fetch_add(uint64(Write.InvalidFragments()), std::memory_order_relaxed);
	}
	// Nobody took the payload for a while: this thread merges the lanes itself, if it can at
	// once, so that what waits stays about one payload per thread.
	if (Waiting > MaximumPayloadSize)
	{
		MergeDetached();
	}
}

void FAnalyticsProviderVQEventCache::JournalEvent(const FString& EventName, const TArray<FAnalyticsEventAttribute>* Attributes, int64 OwnEstimate)
{
	FThreadScratch& Kept = ThreadScratch;
	const bool bNested = Kept.bInUse;
	TArray<uint8> NestedScratch;
	TArray<uint8>& Scratch = bNested ? NestedScratch : Kept.Bytes;
	Kept.bInUse = true;
	int32 HeadEnd = 0;
	int32 TextBytes = 0;
	{
		FPayloadWriter Writer(Scratch, 0, OwnEstimate + 2);
		HeadEnd = Writer.EventParts(EventName, Attributes, OwnEstimate + 2);
		TextBytes = Writer.Position();
		if (Writer.InvalidFragments() > 0)
		{
			NumInvalidFragments.fetch_add(uint64(Writer.InvalidFragments()), std::memory_order_relaxed);
		}
	}
	{
		LockSpinning(CacheLock);
		const FRecursiveScopeLock Guard(CacheLock, std::adopt_lock);
		InsertRecorded();
		InsertEncoded(Scratch.GetData(), HeadEnd, TextBytes, OwnEstimate, FPlatformTime::Stamp().Utc.GetTicks());
	}
	if (!bNested)
	{
		Kept.bInUse = false;
		if (Scratch.Max() > KeptScratchBytes)
		{
			Scratch = TArray<uint8>();
		}
	}
}

void FAnalyticsProviderVQEventCache::InsertRecorded(bool bUntilFinished)
{
	// Not from within a merge: a log line written during one may record an event.
	if (bInsertingRecorded)
	{
		return;
	}
	// What merges outside the lock built comes before what the lanes hold now.
	SettleDetached();
	if (!Lanes->HasEvents())
	{
		return;
	}
	bInsertingRecorded = true;
	FLaneMerge Merge(*this, bUntilFinished);
	Lanes->Collect(Merge);
	bInsertingRecorded = false;
}

void FAnalyticsProviderVQEventCache::InsertEncoded(const uint8* Text, int32 HeadEnd, int32 TextBytes, int64 OwnEstimate, int64 UtcTicks)
{
	const int64 Estimate = OwnEstimate + DefaultAttributesJson.Num();
	// Both of MakeRoom's rules, tested here first: most events need neither.
	if (WouldOverflow(PayloadLength, Estimate, MaximumPayloadSize) || CachedEventInfos.Num() == CachedEventInfos.Max()) [[unlikely]]
	{
		MakeRoom(Text, HeadEnd, Estimate);
	}
	const int32 Length = PayloadLength;
	// Over the payload's closing "]}", which the event's tail puts back. The buffer keeps its
	// room past PayloadLength for the next events.
	const int32 DateOffsetIndex = FPayloadWriter::PlaceEvent(PayloadBuffer, Length - 2, Text, HeadEnd, TextBytes, DefaultAttributesJson, CachedEventInfos.IsEmpty(), PayloadLength);

	if (IEventCacheJournal* const Keeper = Journal.load(std::memory_order_relaxed))
	{
		Keeper->OnEventAdded(PayloadBuffer.GetData(), Length - 2, PayloadLength, DateOffsetIndex, FDateTime(UtcTicks));
	}
	CachedEventInfos.Add(FCachedEventInfo{ UtcTicks, DateOffsetIndex, PayloadLength - Length });
	NumInPayload.store(CachedEventInfos.Num(), std::memory_order_relaxed);
}

void FAnalyticsProviderVQEventCache::MakeRoom(const uint8* Text, int32 HeadEnd, int64 Estimate)
{
	const int32 Length = PayloadLength;
	if (WouldOverflow(Length, Estimate, MaximumPayloadSize))
	{
		if (HOST_LOG_ACTIVE(LogAnalytics, VeryVerbose))
		{
			HOST_LOG(LogAnalytics, VeryVerbose, TEXT("%s"), EventCacheSizeRule::OverflowLine(Text, HeadEnd, MaximumPayloadSize, Length, Estimate));
		}
		FinishPayload(FPlatformTime::Seconds());
	}
	GrowEntriesWhenFull(CachedEventInfos);
}

FString EventCacheSizeRule::OverflowLine(const uint8* Text, int32 HeadEnd, int32 Maximum, int32 Length, int64 Estimate)
{
	// The name as it stands in the event's text, without its quotes.
	const int32 NameBytes = std::max(HeadEnd - HeadBeforeName - HeadAfterName - 2, 0);
	const FString EventName = FString::FromUTF8(reinterpret_cast<const ANSICHAR*>(Text) + HeadBeforeName + 1, NameBytes);
	return FString::Printf(TEXT("AddToCache for event (%s) may overflow MaximumPayloadSize (%d). Payload is currently (%d) bytes, and event will use an estimated (%d) bytes. Queuing up existing payload for flush before adding this event."),
		EventName, Maximum, Length, Estimate);
}
