// The event cache of one provider: each event is encoded once, straight into the UTF-8 JSON
// payload being built ({"Events":[...]}), and finished payloads wait in a queue until the
// provider's upload takes them. Finishing a payload only stamps each event's fixed-width age
// ("+HH:MM:SS.mmm") in place and moves the buffer; nothing is re-encoded or copied. The cache
// also keeps the provider's default attributes, encoded once and copied as bytes into each event.
//
// Threads: every operation may be called from any thread. A recording thread encodes its event
// into a lane of its own (EventLanes.h) and shares nothing with other recording threads; the
// lanes are merged into the payload, in the order of their time stamps, whenever the payload is
// read or flushed. A recording thread whose lane has grown to a payload takes a slice of every
// lane under the lock and merges it outside, into payloads of its own, so that several threads
// merge at once; the payloads go into the queue in the order the slices were taken, and a
// reader first waits for the slices taken before it. CacheLock (recursive) guards the payload;
// HasFlushesQueued, GetSetPreallocatedPayloadSize and SetPreallocatedPayloadSize take no lock
// and may see a slightly stale value. With a journal attached, events go into the payload under
// the lock instead, so that each is in the journal when AddToCache returns. Finishing a payload
// moves it to the queue and starts a reused buffer; its ages are stamped when it is taken. The
// owner may hold the lock (Lock/Unlock) around several calls. Nothing blocks beyond the lock and
// the end of merges already begun, which need no lock to end.
#pragma once

#include "AnalyticsEventAttribute.h"
#include "AnalyticsVQApi.h"
#include "DateTime.h"
#include "HostMutex.h"

#include <atomic>
#include <deque>
#include <memory>

class FEventLanes;
class IEventCacheJournal;
template <typename ResultType>
class TMergeBoard;

class ANALYTICSVQ_API FAnalyticsProviderVQEventCache
{
public:
	// A negative maximum takes "MaximumPayloadSize" of [AnalyticsProviderVQEventCache] in the engine
	// ini, else 102400; a negative preallocated size takes the maximum; 0 reserves nothing.
	FAnalyticsProviderVQEventCache(int32 InMaximumPayloadSize, int32 InPreallocatedPayloadSize);
	~FAnalyticsProviderVQEventCache();
	FAnalyticsProviderVQEventCache(const FAnalyticsProviderVQEventCache&) = delete;
	FAnalyticsProviderVQEventCache& operator=(const FAnalyticsProviderVQEventCache&) = delete;

	// Records one event (its name is only read): into the thread's lane, or with a journal into the
	// payload, queueing the payload first when the event would take it past MaximumPayloadSize.
	// Waits for the lock only with a journal; when the thread's lane has grown to a payload and
	// the lock is free, the call also merges a slice of the lanes (see above).
	void AddToCache(const FString& EventName, const TArray<FAnalyticsEventAttribute>& Attributes);
	void AddToCache(const FString& EventName);
	// Queues the payload being built (its ages are stamped when it is taken); nothing happens with
	// no events. Returns how many payloads are queued then.
	int32 QueueFlush();
	// Returns the oldest finished payload, its ages stamped from when it was finished, and forgets it
	// (queueing the current one first when the queue is empty); an empty array when nothing is cached.
	TArray<uint8> FlushCacheUTF8();
	// Takes back the buffer of a payload taken (any thread), to build a later payload in: its
	// memory is then used again rather than freed and faulted in anew. A few are kept.
	void RecycleBuffer(TArray<uint8>&& Buffer);
	// Makes sure a buffer for the next payload waits among those kept, its memory faulted in
	// here, so that the thread whose event starts that payload writes into pages already there.
	// Any thread, not under the cache's lock (a tick calls it); cheap when one waits.
	void PrepareSpareBuffer();
	// Sixteen bytes per cached event: its time and where its age field and its end are.
	struct FCachedEventInfo
	{
		int64 EventUtcTicks;
		int32 DateOffsetIndex;
		int32 EventSizeBytes;
	};
	// FlushCacheUTF8 that also gives the payload's number of events and the ticket the journal
	// gave it when it was finished (0 without a journal). When OutEvents is given, it receives the
	// events' entries and the ages are left to the caller, who stamps them (StampAges) as each
	// send starts.
	TArray<uint8> TakePayload(int32& OutNumEvents, uint64& OutTicket, TArray<FCachedEventInfo>* OutEvents = nullptr);
	// Writes into a payload's age fields how long before NowUtcTicks each of Events happened
	// (entries of this payload, as TakePayload gave them).
	static void StampAges(TArray<uint8>& Payload, const TArray<FCachedEventInfo>& Events, int64 NowUtcTicks);
	// The same payload as text; OutEventCount, when given, first receives GetNumCachedEvents().
	FString FlushCache(uint64* OutEventCount = nullptr);
	// True when an event is cached or a payload is queued.
	bool CanFlush() const;
	// True when an event may be cached or a payload is queued. No lock: a cheap first test,
	// which may be stale either way.
	bool MayFlush() const
	{
		return NumFlushesQueued.load(std::memory_order_relaxed) > 0 || NumInPayload.load(std::memory_order_relaxed) > 0
			|| LanesAppended->load(std::memory_order_relaxed);
	}
	// True when a payload is queued, or the events recorded so far fill one (they are merged in
	// as far as that, under the lock, which is only taken when there are such events; the slices
	// recording threads are merging count once those merges end).
	bool HasFlushesQueued() const;
	// Number of finished payloads queued, every event recorded so far merged in first (while
	// recording threads merge slices, their payloads count once those merges end).
	int32 GetNumFlushesQueued() const;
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
	// under the lock (null detaches); it must stay until detached. While one is attached, every
	// event goes into the payload, and the journal, before AddToCache returns.
	void SetJournal(IEventCacheJournal* InJournal);

	// Holds CacheLock (recursively) for the owner, e.g. around a tick's checks and flush.
	void Lock() const ACQUIRE(CacheLock) { CacheLock.Lock(); }
	void Unlock() const RELEASE(CacheLock) { CacheLock.Unlock(); }

private:
	// A finished payload: its bytes (ages not yet stamped), its events, when it was finished and
	// the journal's ticket for it.
	struct FQueuedPayload
	{
		TArray<uint8> Bytes;
		TArray<FCachedEventInfo> Infos;
		int64 FinishedUtcTicks = 0;
		uint64 Ticket = 0;
	};
	class FLaneMerge;
	class FDetachedMerge;
	// What a merge made outside the lock built (EventCacheDetached.h).
	struct FDetachedResult;

	void StartPayload() REQUIRES(CacheLock);
	void AppendEvent(const FString& EventName, const TArray<FAnalyticsEventAttribute>* Attributes);
	// AppendEvent with a journal attached: the event goes into the payload under the lock.
	void JournalEvent(const FString& EventName, const TArray<FAnalyticsEventAttribute>* Attributes, int64 OwnEstimate);
	// Merges the lanes' events into the payload (unless already doing so); with
	// bUntilFinished only until a payload is finished, so that a payload is taken, and its buffer
	// given back, before the next one needs a buffer.
	void InsertRecorded(bool bUntilFinished = false) REQUIRES(CacheLock);
	// InsertRecorded for the lock-free readers: takes the lock only when the lanes hold events.
	void MergeRecorded(bool bUntilFinished) const;
	void InsertEncoded(const uint8* Text, int32 HeadEnd, int32 TextBytes, int64 OwnEstimate, int64 UtcTicks) REQUIRES(CacheLock);
	// Applies the size rule for an event of Estimate bytes (Text its own text).
	void MakeRoom(const uint8* Text, int32 HeadEnd, int64 Estimate) REQUIRES(CacheLock);
	// Queues the payload; StartSeconds is when the flush began.
	void FinishPayload(double StartSeconds) REQUIRES(CacheLock);
	// A finished payload of Length bytes made of Bytes and Infos (both left empty), finished now.
	FQueuedPayload SealPayload(TArray<uint8>& Bytes, TArray<FCachedEventInfo>& Infos, int32 Length, uint64 Ticket);
	// Gives full entries a quarter more room, which keeps the unused entries per event small.
	static void GrowEntriesWhenFull(TArray<FCachedEventInfo>& Infos);
	void WarnIfSlowOrLarge(double ElapsedSeconds, const FQueuedPayload& Payload) const;
	// Merges a slice of the lanes on this recording thread outside the lock, while other threads
	// record and merge theirs; with a journal attached, merges under the lock instead.
	void MergeDetached();
	// Waits for the merges made outside the lock, then takes in what they built.
	void SettleDetached() REQUIRES(CacheLock);
	// For the lock-free readers: takes in what merges outside the lock built and, unless one
	// still runs, merges the lanes under the lock (InsertRecorded). False when one runs.
	bool MergeUnlessDetached(bool bUntilFinished) REQUIRES(CacheLock);
	// Takes in what merges made outside the lock built, in the order the merges began, as far
	// as every earlier one has ended.
	void AbsorbDetached() REQUIRES(CacheLock);
	// Starts an empty payload in Bytes and its entries in Infos, from the spares when one waits;
	// returns its length.
	int32 TakeSpares(TArray<uint8>& Bytes, TArray<FCachedEventInfo>& Infos);
	// Gives back the bytes of a payload taken from the queue: its entries go to OutEvents when
	// given (the ages unstamped), else its ages are stamped as of its finish and the entries go
	// back to the pool. Outside the lock.
	TArray<uint8> CompletePayload(FQueuedPayload&& Payload, TArray<FCachedEventInfo>* OutEvents);

	// Read by every recording thread for every event, and written only while the cache is made
	// or a journal attached: kept on a line of their own, away from what a merge writes for each
	// event it inserts, so the recording threads' copies of them stay valid.
	alignas(64) int32 MaximumPayloadSize;
	// Read and written without the lock, hence atomic (relaxed: a stale value is harmless).
	std::atomic<int32> PreallocatedPayloadSize;
	std::atomic<IEventCacheJournal*> Journal{ nullptr };
	std::unique_ptr<FEventLanes> Lanes;
	// The lanes' flag that an event may wait in them, read inline by MayFlush.
	const std::atomic<bool>* LanesAppended = nullptr;

	alignas(64) TArray<FCachedEventInfo> CachedEventInfos GUARDED_BY(CacheLock);
	TArray<uint8> PayloadBuffer GUARDED_BY(CacheLock);
	// Length of the document in PayloadBuffer; bytes past it are room grown ahead for new events.
	int32 PayloadLength GUARDED_BY(CacheLock) = 0;
	TArray<FAnalyticsEventAttribute> DefaultAttributes GUARDED_BY(CacheLock);
	TArray<uint8> DefaultAttributesJson GUARDED_BY(CacheLock);
	// Oldest first; taken from the front, which must not move the others (thousands may wait).
	std::deque<FQueuedPayload> FlushQueue GUARDED_BY(CacheLock);
	// Buffers of payloads already sent, kept for the next ones; taken after CacheLock when both are.
	FMutex PoolLock ACQUIRED_AFTER(CacheLock);
	TArray<TArray<uint8>> SpareBuffers GUARDED_BY(PoolLock);
	TArray<TArray<FCachedEventInfo>> SpareInfos GUARDED_BY(PoolLock);
	// The queue's length mirrored for HasFlushesQueued, which reads it without the lock.
	std::atomic<int32> NumFlushesQueued;
	// CachedEventInfos.Num() mirrored for MayFlush.
	std::atomic<int32> NumInPayload{ 0 };
	std::atomic<uint64> NumInvalidFragments{ 0 };
	// Events of the payload finished last, to size the entries of a spare ahead.
	std::atomic<int32> LastPayloadEvents{ 0 };
	bool bInsertingRecorded GUARDED_BY(CacheLock) = false;
	// Where merges made outside the lock hand over what they built, in the order they began.
	std::unique_ptr<TMergeBoard<FDetachedResult>> Detached;
	// The payload being built is with such a merge (from when one takes it until the newest
	// one's is taken in): PayloadBuffer and its entries are then empty.
	bool bPayloadDetached GUARDED_BY(CacheLock) = false;
	alignas(64) mutable FRecursiveMutex CacheLock;
};
