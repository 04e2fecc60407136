// The event cache of one provider: each event is encoded once, straight into the UTF-8 JSON
// payload being built ({"Events":[...]}), and finished payloads wait in a queue until the
// provider's upload takes them. Finishing a payload only stamps each event's fixed-width age
// ("+HH:MM:SS.mmm") in place and moves the buffer; nothing is re-encoded or copied. The cache
// also keeps the provider's default attributes, encoded once and copied as bytes into each event.
//
// Threads: every operation may be called from any thread. CacheLock (recursive) guards the state;
// HasFlushesQueued, GetSetPreallocatedPayloadSize and SetPreallocatedPayloadSize take no lock and
// may see a slightly stale value. The owner may hold the lock (Lock/Unlock) around several calls.
// Nothing blocks beyond the lock.
#pragma once

#include "AnalyticsEventAttribute.h"
#include "AnalyticsVQApi.h"
#include "DateTime.h"

#include <atomic>
#include <mutex>

class ANALYTICSVQ_API FAnalyticsProviderVQEventCache
{
public:
	// A negative maximum takes "MaximumPayloadSize" of [AnalyticsProviderVQEventCache] in the engine
	// ini, else 102400; a negative preallocated size takes the maximum; 0 reserves nothing.
	FAnalyticsProviderVQEventCache(int32 InMaximumPayloadSize, int32 InPreallocatedPayloadSize);

	// Appends one event (name taken over) to the payload, queueing the payload first when the
	// event would take it past MaximumPayloadSize. Takes the lock.
	void AddToCache(FString EventName, const TArray<FAnalyticsEventAttribute>& Attributes);
	void AddToCache(FString EventName);
	// Stamps the ages of the payload being built and queues it; nothing happens with no events.
	void QueueFlush();
	// Returns the oldest finished payload and forgets it (queueing the current one first when the
	// queue is empty); an empty array when nothing is cached.
	TArray<uint8> FlushCacheUTF8();
	// The same payload as text; OutEventCount, when given, first receives GetNumCachedEvents().
	FString FlushCache(uint64* OutEventCount = nullptr);
	// True when an event is cached or a payload is queued.
	bool CanFlush() const;
	// True when a payload is queued. No lock.
	bool HasFlushesQueued() const;
	// Number of events in the payload being built.
	int32 GetNumCachedEvents() const;

	// Replaces the default attributes (taken over); only events added afterwards carry them.
	void SetDefaultAttributes(TArray<FAnalyticsEventAttribute> InDefaultAttributes);
	TArray<FAnalyticsEventAttribute> GetDefaultAttributes() const;
	int32 GetDefaultAttributeCount() const;
	// A copy of one default attribute; the caller keeps Index within 0 to count - 1.
	FAnalyticsEventAttribute GetDefaultAttribute(int32 Index) const;

	// Size hint for payload buffers started from now on; negative means the maximum. No lock.
	void SetPreallocatedPayloadSize(int32 InPreallocatedPayloadSize);
	int32 GetSetPreallocatedPayloadSize() const;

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

	void StartPayload();
	void AppendEvent(FString&& EventName, const TArray<FAnalyticsEventAttribute>* Attributes);
	void WarnIfSlowOrLarge(double ElapsedSeconds) const;

	int32 MaximumPayloadSize;
	// Read and written without the lock, hence atomic (relaxed: a stale value is harmless).
	std::atomic<int32> PreallocatedPayloadSize;
	TArray<FCachedEventInfo> CachedEventInfos;
	TArray<uint8> PayloadBuffer;
	TArray<FAnalyticsEventAttribute> DefaultAttributes;
	TArray<uint8> DefaultAttributesJson;
	TArray<TArray<uint8>> FlushQueue;
	mutable std::recursive_mutex CacheLock;
	// FlushQueue.Num() mirrored for HasFlushesQueued, which reads it without the lock.
	std::atomic<int32> NumFlushesQueued;
	// Length of the document in PayloadBuffer; bytes past it are room grown ahead for new events.
	int32 PayloadLength = 0;
};
