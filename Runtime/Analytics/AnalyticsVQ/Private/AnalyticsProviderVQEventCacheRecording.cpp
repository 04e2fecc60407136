// AddToCache: an event goes straight into the payload while the lock is free; a thread that finds
// the lock taken defers its events to its shard and inserts them later, all under one hold.
#include "AnalyticsProviderVQEventCache.h"

#include "EventCacheJournal.h"
#include "PayloadJson.h"

namespace
{
	using FScopeLock = std::lock_guard<std::recursive_mutex>;

	// Bytes of an event object besides its name and attribute texts: the separating comma,
	// {"EventName":"", ,"DateOffset":", the 13-byte age, its closing quote and the closing brace.
	constexpr int64 EventFrameBytes = 46;

	// A thread's shard is inserted once its text passes this, which bounds the memory of
	// deferred events and how long they wait for the payload's size rule.
	constexpr int32 MaxDeferredBytes = 8192;
	// Buffers that an unusually large deferred event grew past this are released after use.
	constexpr int32 KeptDeferredBytes = 4 * MaxDeferredBytes;

	// What a recording thread keeps: the buffer for the text of the event it adds, encoded
	// before the lock is looked at, and which shard of every cache it defers into (given out in
	// turn). The buffer is kept from one event to the next, so encoding allocates nothing once
	// it has grown to the thread's usual events; one grown past KeptScratchBytes is released.
	std::atomic<uint32> NextShard{ 0 };
	struct FRecordingThread
	{
		TArray<uint8> Scratch;
		uint32 Shard = NextShard.fetch_add(1, std::memory_order_relaxed);
	};
	thread_local FRecordingThread ThisThread;
	constexpr int32 KeptScratchBytes = 16384;

	// The size estimate of an event without the default attributes (which the lock guards).
	int64 EstimateOwnSize(const FString& EventName, const TArray<FAnalyticsEventAttribute>* Attributes)
	{
		int64 Estimate = EventFrameBytes + EventName.Len();
		if (Attributes)
		{
			for (const FAnalyticsEventAttribute& Attribute : *Attributes)
			{
				Estimate += PayloadJson::EstimateAttributeSize(Attribute);
			}
		}
		return Estimate;
	}

	void CpuRelax()
	{
#if defined(__x86_64__) || defined(__i386__)
		__builtin_ia32_pause();
#endif
	}

	// Holds a shard's spin lock: its own thread holds it to encode one event, a holder of the
	// cache lock to swap the shard's events out.
	class FShardGuard
	{
	public:
		explicit FShardGuard(std::atomic<bool>& InBusy)
			: Busy(InBusy)
		{
			while (Busy.exchange(true))
			{
				while (Busy.load(std::memory_order_relaxed))
				{
					CpuRelax();
				}
			}
		}
		~FShardGuard() { Busy.store(false); }
		FShardGuard(const FShardGuard&) = delete;
		FShardGuard& operator=(const FShardGuard&) = delete;

	private:
		std::atomic<bool>& Busy;
	};
}

void FAnalyticsProviderVQEventCache::AddToCache(FString EventName, const TArray<FAnalyticsEventAttribute>& Attributes)
{
	AppendEvent(std::move(EventName), &Attributes);
}

void FAnalyticsProviderVQEventCache::AddToCache(FString EventName)
{
	AppendEvent(std::move(EventName), nullptr);
}

void FAnalyticsProviderVQEventCache::AppendEvent(FString&& EventName, const TArray<FAnalyticsEventAttribute>* Attributes)
{
	// Taken out of its slot while in use: a log line written under the lock may reach an output
	// that records an event on this same thread, which then simply starts a scratch of its own.
	FRecordingThread& Thread = ThisThread;
	TArray<uint8> Scratch = std::move(Thread.Scratch);
	const int64 OwnEstimate = EstimateOwnSize(EventName, Attributes);
	FPayloadWriter Writer(Scratch, 0, OwnEstimate + 2);
	const int32 HeadEnd = Writer.EventParts(EventName, Attributes);
	// Tested first: most events have no invalid fragment, and the counter's line is shared.
	if (Writer.InvalidFragments() > 0)
	{
		NumInvalidFragments.fetch_add(uint64(Writer.InvalidFragments()), std::memory_order_relaxed);
	}
	FEncodedEvent Event{ std::move(EventName), FDateTime(), 0, HeadEnd, Writer.Position(), OwnEstimate };

	// Threads that waited in turn for the lock would hand it, and the payload's cache lines,
	// from core to core for every event, at more cost than the event itself. A thread that
	// finds the lock taken therefore defers its events until its shard is full.
	FDeferralShard& Shard = Shards[Thread.Shard % DeferralShards];
	// With a journal the event waits for the lock: a deferred event would not survive a crash.
	const bool bMustInsert = Journal.load(std::memory_order_relaxed) != nullptr;
	if (bMustInsert ? (CacheLock.lock(), true) : !Shard.bDeferring.load(std::memory_order_relaxed) && CacheLock.try_lock())
	{
		FScopeLock Guard(CacheLock, std::adopt_lock);
		// Events a thread sharing the shard deferred go first: they may be its earlier ones.
		if (Shard.NumEvents.load() > 0)
		{
			InsertOwnShard(Shard);
		}
		Event.EventTimeUtc = FDateTime::UtcNow();
		InsertEncoded(Event, Scratch.GetData());
	}
	else
	{
		Shard.bDeferring.store(true, std::memory_order_relaxed);
		if (Defer(Shard, std::move(Event), Scratch.GetData()))
		{
			LockToInsertShard();
			FScopeLock Guard(CacheLock, std::adopt_lock);
			InsertOwnShard(Shard);
			Shard.bDeferring.store(false, std::memory_order_relaxed);
		}
	}
	if (Scratch.Max() <= KeptScratchBytes)
	{
		Thread.Scratch = std::move(Scratch);
	}
}

void FAnalyticsProviderVQEventCache::InsertOwnShard(FDeferralShard& Shard)
{
	// Only this shard, whose text is still in this core's cache: other threads insert theirs
	// in turn, and readers of the cache insert all of them.
	if (!bInsertingDeferred.load(std::memory_order_relaxed))
	{
		bInsertingDeferred.store(true, std::memory_order_relaxed);
		InsertShard(Shard);
		bInsertingDeferred.store(false, std::memory_order_relaxed);
	}
}

bool FAnalyticsProviderVQEventCache::Defer(FDeferralShard& Shard, FEncodedEvent&& Event, const uint8* Text)
{
	int32 DeferredBytes = 0;
	{
		const FShardGuard Guard(Shard.bBusy);
		FDeferredEvents& Deferred = Shard.Deferred;
		FPayloadWriter Writer(Deferred.Text, Deferred.TextLength, Event.TextBytes);
		Writer.Bytes(Text, Event.TextBytes);
		Event.TextStart = Deferred.TextLength;
		// The time is read now: the event happened now, however late it is inserted.
		Event.EventTimeUtc = FDateTime::UtcNow();
		Deferred.Events.Add(std::move(Event));
		Deferred.TextLength = Writer.Position();
		Shard.NumEvents.store(Deferred.Events.Num());
		DeferredBytes = Deferred.TextLength;
	}
	// Sequentially consistent, as InsertDeferred's clearing of the flag and reading of the
	// counts: a holder that finds the flag set, or clears it after this, sees this event.
	if (!bEventsDeferred.load())
	{
		bEventsDeferred.store(true);
	}
	return DeferredBytes > MaxDeferredBytes;
}

void FAnalyticsProviderVQEventCache::LockToInsertShard()
{
	// Tries while no shard is being inserted, and sleeps in the mutex only after a while: a
	// sleeping waiter can lose the mutex for long to threads that take it in passing.
	for (int32 Spin = 0; Spin < 20000; ++Spin)
	{
		if (!bInsertingDeferred.load(std::memory_order_relaxed) && CacheLock.try_lock())
		{
			return;
		}
		for (int32 Pause = 0; Pause < 4; ++Pause)
		{
			CpuRelax();
		}
	}
	CacheLock.lock();
}

void FAnalyticsProviderVQEventCache::InsertDeferred()
{
	// Not from within an insertion: a log line written during one may record an event.
	if (bInsertingDeferred.load(std::memory_order_relaxed) || !bEventsDeferred.load())
	{
		return;
	}
	bInsertingDeferred.store(true, std::memory_order_relaxed);
	bEventsDeferred.store(false);
	for (FDeferralShard& Shard : Shards)
	{
		if (Shard.NumEvents.load() > 0)
		{
			InsertShard(Shard);
		}
	}
	bInsertingDeferred.store(false, std::memory_order_relaxed);
}

void FAnalyticsProviderVQEventCache::InsertShard(FDeferralShard& Shard)
{
	{
		// The shard goes on deferring into the buffers it gets in exchange.
		const FShardGuard Guard(Shard.bBusy);
		std::swap(Shard.Deferred, Inserting);
		Shard.NumEvents.store(0);
	}
	for (FEncodedEvent& Event : Inserting.Events)
	{
		InsertEncoded(Event, Inserting.Text.GetData() + Event.TextStart);
	}
	Inserting.Events.Reset();
	Inserting.TextLength = 0;
	if (Inserting.Text.Max() > KeptDeferredBytes)
	{
		Inserting = FDeferredEvents();
	}
}

void FAnalyticsProviderVQEventCache::InsertEncoded(FEncodedEvent& Event, const uint8* Text)
{
	const int64 Estimate = Event.OwnEstimate + DefaultAttributesJson.Num();
	const int32 Length = MakeRoom(Event.EventName, Estimate);
	// Over the payload's closing "]}", which the event's tail puts back. The buffer keeps the
	// writer's spare room past PayloadLength for the next event.
	FPayloadWriter Writer(PayloadBuffer, Length - 2, 0);
	const int32 DateOffsetIndex = Writer.EventFromParts(Text, Event.HeadEnd, Event.TextBytes, DefaultAttributesJson, CachedEventInfos.IsEmpty());
	PayloadLength = Writer.Position();

	if (IEventCacheJournal* const Keeper = Journal.load(std::memory_order_relaxed))
	{
		Keeper->OnEventAdded(PayloadBuffer.GetData(), Length - 2, PayloadLength, DateOffsetIndex, Event.EventTimeUtc);
	}
	CachedEventInfos.Add(FCachedEventInfo{ std::move(Event.EventName), Event.EventTimeUtc, DateOffsetIndex, PayloadLength - Length });
}

int32 FAnalyticsProviderVQEventCache::MakeRoom(const FString& EventName, int64 Estimate)
{
	const int32 Length = PayloadLength;
	if (Length + 11 * Estimate / 10 > MaximumPayloadSize)
	{
		HOST_LOG(LogAnalytics, VeryVerbose, TEXT("AddToCache for event (%s) may overflow MaximumPayloadSize (%d). Payload is currently (%d) bytes, and event will use an estimated (%d) bytes. Queuing up existing payload for flush before adding this event."),
			EventName, MaximumPayloadSize, Length, Estimate);
		FinishPayload(FPlatformTime::Seconds());
	}
	if (CachedEventInfos.Num() == CachedEventInfos.Max())
	{
		// A quarter more at a time keeps the unused entries per cached event small.
		CachedEventInfos.Reserve(CachedEventInfos.Num() + CachedEventInfos.Num() / 4 + 16);
	}
	return PayloadLength;
}
