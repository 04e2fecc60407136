// The delivery of one provider's payloads: every payload the cache finishes is sent, or waits in
// the spool (a file per payload, SpoolFile.h) until the collector answers 2xx. A payload whose
// send fails with no connection, a timeout, a lost connection, 408, 429 or 5xx waits and is sent
// again in order, after a jittered exponential backoff that a Retry-After answer lengthens; any
// other 4xx means the collector refuses the payload itself, which is dropped and counted. Files
// that earlier processes of the same application ID left behind are taken over and sent too.
// At most MaxPendingPayloads payloads are in flight or held in memory; past that they wait in the
// spool, or are dropped and counted when there is none.
//
// Threads: Submit, Park, Tick, IsDue and Detach belong to the provider's ticker thread;
// completions arrive on the HTTP thread; the counters may be read anywhere. State shared by the
// two threads is guarded by Lock; requests start and files are read outside it. Requests keep
// the delivery alive until they complete, so completions after the provider is gone still count.
#pragma once

#include "AnalyticsProviderVQEventCache.h"
#include "HostMutex.h"
#include "HttpRequest.h"
#include "LogRateLimit.h"
#include "PayloadJournal.h"

#include <deque>
#include <map>
#include <set>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>

class FAnalyticsDelivery : public TSharedFromThis<FAnalyticsDelivery, ESPMode::ThreadSafe>
{
public:
	struct FPayload
	{
		std::unique_ptr<FSpoolFile> File;
		TArray<uint8> Bytes;
		FDeliveryParams Params;
		FGuid Key;
		int32 NumEvents = 0;
		// Sent before (by this process or by an earlier one).
		bool bResend = false;
		// Bytes counted in PayloadBytesInMemory while delivery holds this payload.
		uint64 HeldBytes = 0;
		// When its request started (platform seconds).
		double SentAt = 0.0;
		// Where its events' ages stand and when each event happened, for a payload built in this
		// process: its ages are stamped again as each send starts, so a payload that waited still
		// tells how long ago its events happened. Empty for one read from a file (its ages are
		// computed as it is read).
		TArray<FAnalyticsProviderVQEventCache::FCachedEventInfo> Events;
	};
	// Makes the request for a payload (URL, headers, its bytes taken), not started; sets After to
	// what is to run once the delivery has handled the completion (may stay unbound).
	using FRequestFactory = TFunction<TSharedRef<IHttpRequest>(FPayload& Payload, FHttpRequestCompleteDelegate& After)>;

	// The spool of AppID when the settings turn it on and its directory is safe to use.
	FAnalyticsDelivery(const FDeliverySettings& InSettings, const FString& AppID, int64 PayloadCapacity);

	// The journal for the event cache; null when there is no spool.
	FPayloadJournal* GetJournal() const { return Journal.get(); }
	FDeliveryCounters& GetCounters() { return Counters; }
	const FDeliveryCounters& GetCounters() const { return Counters; }
	const FDeliverySettings& GetSettings() const { return Settings; }
	void SetRequestFactory(FRequestFactory InFactory) { Factory = std::move(InFactory); }

	// A payload the cache just finished: sent now, or parked behind what waits already.
	void Submit(FPayload&& Payload);
	// A payload that is not to be sent now: to the spool, or kept in memory within the bound.
	void Park(FPayload&& Payload);
	// True when Tick has something to do at Now (cheap: the idle tick asks every frame).
	bool IsDue(double Now) const { return bHasBacklog.load(std::memory_order_relaxed) || Now >= NextScanAt; }
	// Takes over files left in the spool (now and then), applies its bounds, and sends what
	// waits when its time has come.
	void Tick(double Now);
	// True when the collector is not keeping up: a failure not yet followed by a success, or every
	// slot in flight for longer than a send should take. Payloads without a spool file are then
	// held only within the bound.
	bool IsStalled(double Now) const;
	// When the next waiting payload may be sent (platform seconds): none when nothing waits, or
	// while a request is in flight (its completion decides).
	std::optional<double> NextSendAt() const;
	// The provider goes: nothing more is sent; what waits in memory is dropped and counted, what
	// waits in the spool stays there for the next process.
	void Detach();

	// The completion of a legacy-protocol request (one event, no spool): counts its outcome,
	// then runs After.
	FHttpRequestCompleteDelegate LegacyCompletion(FHttpRequestCompleteDelegate After);

	// Counts dropped events and warns (first time per reason, then at most once a minute).
	void Drop(FPayload&& Payload, EDeliveryDrop Reason);
	void CountDrop(EDeliveryDrop Reason, uint64 Events);
	// The counters as one line for the log.
	FString Describe() const;

private:
	void Send(FPayload&& Payload);
	void OnComplete(uint64 SendId, const FHttpRequestPtr& Request, const FHttpResponsePtr& Response, bool bSucceeded);
	void OnFailed(FPayload&& Payload, const FHttpRequestPtr& Request, const FHttpResponsePtr& Response, bool bSucceeded);
	void ScheduleRetry(const FHttpResponsePtr& Response);
	bool IsStalledLocked(double Now) const REQUIRES(Lock);
	void Scan();
	// The next waiting payload that may go at Now; false when none may.
	bool TakeDue(double Now, FPayload& Out);
	// What this process keeps of a payload it put into the spool: where its events' ages stand,
	// under its key (empty when not kept), and its file while that stays open (else null).
	struct FParkedPayload
	{
		FGuid Key;
		TArray<FAnalyticsProviderVQEventCache::FCachedEventInfo> Events;
		std::unique_ptr<FSpoolFile> File;
	};
	bool LoadWaitingFile(const std::string& Path, FParkedPayload* Parked, FPayload& Out);

	const FDeliverySettings Settings;
	// The room of a build buffer: what a payload read back from the spool is read into.
	const int32 BufferBytes;
	TSharedPtr<FDeliverySpool> Spool;
	std::unique_ptr<FPayloadJournal> Journal;
	FDeliveryCounters Counters;
	FRequestFactory Factory;
	double NextScanAt = 0.0;

	mutable FMutex Lock;
	std::map<uint64, FPayload> InFlight GUARDED_BY(Lock);
	uint64 LastSendId GUARDED_BY(Lock) = 0;
	// Spool files waiting to be sent, by path (so oldest first).
	std::set<std::string> Backlog GUARDED_BY(Lock);
	std::deque<FPayload> MemoryBacklog GUARDED_BY(Lock);
	// Build buffers of payloads that went to the spool, for the next ones read back from it: a
	// buffer reused there returns to the event cache once its send is answered, where a fresh
	// one would be dropped and the cache would fault in a new one for every payload.
	std::vector<TArray<uint8>> SpareBuffers GUARDED_BY(Lock);
	// Of the payloads this process put into the spool (a bounded number), by path: read back
	// under the same key and checksum, one needs no check event by event, and a file still open
	// can be used again once delivered.
	std::unordered_map<std::string, FParkedPayload> ParkedPayloads GUARDED_BY(Lock);
	int32 ConsecutiveFailures GUARDED_BY(Lock) = 0;
	// The spool file whose resend failed last: while failures go on, the next probe takes the
	// one after it, so a payload that fails for itself cannot hold back all that follow.
	std::string LastFailedPath GUARDED_BY(Lock);
	double NextAttemptAt GUARDED_BY(Lock) = 0.0;
	// Until when the collector's last Retry-After holds back every send from the spool.
	double RetryAfterUntil GUARDED_BY(Lock) = 0.0;
	bool bDetached GUARDED_BY(Lock) = false;
	std::minstd_rand Random GUARDED_BY(Lock);
	std::atomic<bool> bHasBacklog{ false };
	FLogRateLimit DropLimits[int32(EDeliveryDrop::Count)];
};
