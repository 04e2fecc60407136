// The event cache of one provider: each event is encoded once, straight into the UTF-8 JSON
// payload being built ({"Events":[...]}), and finished payloads wait in a queue until the
// provider's upload takes them. Finishing a payload only stamps each event's fixed-width age
// ("+HH:MM:SS.mmm") in place and moves the buffer; nothing is re-encoded or copied. The cache
// also keeps the provider's default attributes, encoded once and copied as bytes into each event.
//
// Threads: every operation may be called from any thread. CacheLock (recursive) guards the state;
// HasFlushesQueued, GetSetPreallocatedPayloadSize and SetPreallocatedPayloadSize take no lock and
// may see a slightly stale value. While the lock is free, AddToCache encodes the event straight
// into the payload under it. A thread that finds the lock taken does not wait for it: it encodes
// the event into its own shard (a buffer of that thread, reused from event to event), with its
// time, and goes on deferring, in order, until the shard is full; then it inserts the shard's
// events under one hold of the lock, copying their bytes. Threads recording at once thus encode
// side by side and take the lock once per shard. Every operation that reads or flushes the
// payload inserts deferred events first, so none is missed or reordered within its thread. The
// owner may hold the lock (Lock/Unlock) around several calls. Nothing blocks beyond the lock.
#pragma once

#include "AnalyticsEventAttribute.h"
#include "AnalyticsVQApi.h"
#include "DateTime.h"

#include <atomic>
#include <mutex>

class IEventCacheJournal;

class ANALYTICSVQ_API FAnalyticsProviderVQEventCache
{
public:
	// A negative maximum takes "MaximumPayloadSize" of [AnalyticsProviderVQEventCache] in the engine
	// ini, else 102400; a negative preallocated size takes the maximum; 0 reserves nothing.
	FAnalyticsProviderVQEventCache(int32 InMaximumPayloadSize, int32 InPreallocatedPayloadSize);

	// Appends one event (name taken over) to the payload, queueing the payload first when the
	// event would take it past MaximumPayloadSize; or defers it while the lock is taken. Waits
	// for the lock only when the thread's shard of deferred events is full.
	void AddToCache(FString EventName, const TArray<FAnalyticsEventAttribute>& Attributes);
	void AddToCache(FString EventName);
	// Stamps the ages of the payload being built and queues it; nothing happens with no events.
	void QueueFlush();
	// Returns the oldest finished payload and forgets it (queueing the current one first when the
	// queue is empty); an empty array when nothing is cached.
	TArray<uint8> FlushCacheUTF8();
	// FlushCacheUTF8 that also gives the payload's number of events and the ticket the journal
	// gave it when it was finished (0 without a journal).
	TArray<uint8> TakePayload(int32& OutNumEvents, uint64& OutTicket);
	// The same payload as text; OutEventCount, when given, first receives GetNumCachedEvents().
	FString FlushCache(uint64* OutEventCount = nullptr);
	// True when an event is cached or a payload is queued.
	bool CanFlush() const;
	// True when a payload is queued. No lock.
	bool HasFlushesQueued() const;
	// Number of finished payloads queued. No lock.
	int32 GetNumFlushesQueued() const { return NumFlushesQueued.load(std::memory_order_relaxed); }
	// Number of events in the payload being built.
	int32 GetNumCachedEvents() const;
	// Number of JSON-fragment attribute values so far that were not exactly one JSON value and
	// went into the payload as JSON strings instead. No lock.
	uint64 GetNumInvalidFragments() const { return NumInvalidFragments.load(std::memory_order_relaxed); }

	// Replaces the default attributes (taken over); only events added afterwards carry them.
	void SetDefaultAttributes(TArray<FAnalyticsEventAttribute> InDefaultAttributes);
	TArray<FAnalyticsEventAttribute> GetDefaultAttributes() const;
	int32 GetDefaultAttributeCount() const;
	// A copy of one default attribute; the caller keeps Index within 0 to count - 1.
	FAnalyticsEventAttribute GetDefaultAttribute(int32 Index) const;

	// Size hint for payload buffers started from now on; negative means the maximum. No lock.
	void SetPreallocatedPayloadSize(int32 InPreallocatedPayloadSize);
	int32 GetSetPreallocatedPayloadSize() const;

	// Attaches a journal that sees each event as it is cached and each payload as it is finished,
	// under the lock (null detaches); it must stay until detached. While one is attached, a
	// thread that finds the lock taken waits for it instead of deferring its event, so every
	// event is in the journal by the time AddToCache returns.
	void SetJournal(IEventCacheJournal* InJournal);

	// Holds CacheLock (recursively) for the owner, e.g. around a tick's checks and flush.
	void Lock() const { CacheLock.lock(); }
	void Unlock() const { CacheLock.unlock(); }

private:
	struct FCachedEventInfo
	{
		FString EventName;
		FDateTime EventTimeUtc;
		int32 DateOffsetIndex;
		int32 EventSizeBytes;
	};

	// An event encoded apart from the payload (FPayloadWriter::EventParts): its name, its time
	// once known, where its text starts in its buffer, and the part of its size estimate that
	// does not depend on the default attributes.
	struct FEncodedEvent
	{
		FString EventName;
		FDateTime EventTimeUtc;
		int32 TextStart;
		int32 HeadEnd;
		int32 TextBytes;
		int64 OwnEstimate;
	};
	// Events recorded while another thread held the lock: their texts one after another, and
	// the events in the order they were recorded.
	struct FDeferredEvents
	{
		TArray<uint8> Text;
		int32 TextLength = 0;
		TArray<FEncodedEvent> Events;
	};
	// The deferred events of the threads given this shard (one thread each up to DeferralShards
	// threads), behind a spin lock held only to add one or to take them all. bDeferring is set
	// while its threads defer, from finding the lock taken until they insert a full shard.
	struct alignas(64) FDeferralShard
	{
		std::atomic<bool> bBusy{ false };
		std::atomic<bool> bDeferring{ false };
		std::atomic<int32> NumEvents{ 0 };
		FDeferredEvents Deferred;
	};
	static constexpr int32 DeferralShards = 16;

	void StartPayload();
	void AppendEvent(FString&& EventName, const TArray<FAnalyticsEventAttribute>* Attributes);
	// True when the shard has grown past its bound and the caller must insert it.
	bool Defer(FDeferralShard& Shard, FEncodedEvent&& Event, const uint8* Text);
	void LockToInsertShard();
	// Under the lock: inserts every deferred event, each shard's in recording order.
	void InsertDeferred();
	void InsertOwnShard(FDeferralShard& Shard);
	void InsertShard(FDeferralShard& Shard);
	void InsertEncoded(FEncodedEvent& Event, const uint8* Text);
	// Under the lock: applies the size rule for an event of Estimate bytes and makes room for its
	// entry; returns the payload's length.
	int32 MakeRoom(const FString& EventName, int64 Estimate);
	// Under the lock: stamps the ages and queues the payload; StartSeconds is when the flush began.
	void FinishPayload(double StartSeconds);
	void WarnIfSlowOrLarge(double ElapsedSeconds) const;

	// What inserting an event reads and writes comes first, on lines apart from the lock's:
	// threads that try the lock must not take them from the inserting thread.
	int32 MaximumPayloadSize;
	// Read and written without the lock, hence atomic (relaxed: a stale value is harmless).
	std::atomic<int32> PreallocatedPayloadSize;
	TArray<FCachedEventInfo> CachedEventInfos;
	TArray<uint8> PayloadBuffer;
	// Length of the document in PayloadBuffer; bytes past it are room grown ahead for new events.
	int32 PayloadLength = 0;
	TArray<FAnalyticsEventAttribute> DefaultAttributes;
	TArray<uint8> DefaultAttributesJson;
	struct FQueuedPayload
	{
		TArray<uint8> Bytes;
		int32 NumEvents = 0;
		uint64 Ticket = 0;
	};
	TArray<FQueuedPayload> FlushQueue;
	std::atomic<IEventCacheJournal*> Journal{ nullptr };
	// FlushQueue.Num() mirrored for HasFlushesQueued, which reads it without the lock.
	std::atomic<int32> NumFlushesQueued;
	std::atomic<uint64> NumInvalidFragments{ 0 };
	// Under the lock: a shard's events are swapped into Inserting and inserted from there (the
	// shard keeps recording into the buffers it gets back).
	FDeferredEvents Inserting;
	alignas(64) mutable std::recursive_mutex CacheLock;
	FDeferralShard Shards[DeferralShards];
	// Set when an event may have been deferred since deferred events were last inserted, and
	// while a holder of the lock inserts them (which also stops a nested insertion). Read by
	// every holder and by waiting threads, so on a line of their own.
	alignas(64) std::atomic<bool> bEventsDeferred{ false };
	std::atomic<bool> bInsertingDeferred{ false };
};
