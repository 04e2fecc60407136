// The analytics provider that the module's factory builds: it keeps the session and identity that
// go into every request, filters and caches events (or, with the legacy protocol, sends each one
// at once), and on every pass of the core ticker decides whether one cached payload leaves.
// A provider without a server address is a NULL provider: complete, but it records nothing.
//
// Threads: RecordEvent and the default-attribute operations may be called on any thread (the
// event cache locks itself); everything else, Tick included, belongs to the core ticker's thread.
// What those other threads read of the provider (server, filter, callbacks, headers, identity) is
// the immutable FRecordState that the ticker thread's setters replace (RecordState.h); Config,
// UserID and SessionID themselves are the ticker thread's. OnRequestComplete runs on the HTTP
// thread: it reads the published key and gives the body's buffer back to the cache, whose pool
// locks itself. Tick decides on atomics and the cache locks itself for each step; the only lock
// of the provider's own guards the user agent, which a no-cache flush may build on any thread.
// Delivery (the spool, resends and the counters) keeps its own state and lock, and outlives the
// provider while requests are in flight.
#pragma once

#include "AnalyticsDelivery.h"
#include "AnalyticsProviderVQEventCache.h"
#include "HostHttp.h"
#include "HostMutex.h"
#include "IAnalyticsProviderVQ.h"
#include "RecordState.h"
#include "Ticker.h"

#include <chrono>

class FAnalyticsProviderVQ
	: public IAnalyticsProviderVQ
	, public FTSTickerObjectBase
	, public TSharedFromThis<FAnalyticsProviderVQ, ESPMode::ThreadSafe>
{
public:
	// Registers on the core ticker (so make it on that ticker's thread) and applies the command
	// line; an empty key is fatal. The factory also calls SetTickOwner with the owning pointer.
	explicit FAnalyticsProviderVQ(const FAnalyticsVQ::Config& ConfigValues);
	// Ends the session and flushes; those last requests get no completion handler.
	~FAnalyticsProviderVQ() override;

	using IAnalyticsProviderVQ::RecordEvent;
	using IAnalyticsProviderVQ::StartSession;

	void EndSession() override;
	FString GetSessionID() const override { return SessionID; }
	bool SetSessionID(const FString& InSessionID) override;
	void FlushEvents() override;
	void SetUserId(const FString& InUserID) override;
	FString GetUserID() const override { return UserID; }
	void SetAppID(FString&& InAppID) override;
	void SetAppVersion(FString&& InAppVersion) override;
	bool StartSession(FString&& InSessionID, const TArray<FAnalyticsEventAttribute>& Attributes) override;
	bool ShouldRecordEvent(const FString& EventName) const override;
	// Both forms record without copying the name: it is only read.
	void RecordEvent(const FString& EventName, const TArray<FAnalyticsEventAttribute>& Attributes) override;
	void RecordEvent(FString&& EventName, const TArray<FAnalyticsEventAttribute>& Attributes) override;
	void SetDefaultEventAttributes(TArray<FAnalyticsEventAttribute>&& Attributes) override;
	TArray<FAnalyticsEventAttribute> GetDefaultEventAttributes() const override;
	int32 GetDefaultEventAttributeCount() const override;
	FAnalyticsEventAttribute GetDefaultEventAttribute(int32 Index) const override;
	void SetAPIServers(const FString& APIServer, const TArray<FString>& AltAPIServers) override;
	void SetHeader(const FString& HeaderName, const FString& HeaderValue) override;
	void AddEventRecordedCallback(const FOnEventRecorded& Callback) override;
	void BlockUntilFlushed(float TimeoutSeconds) override;
	const FAnalyticsVQ::Config& GetConfig() const override { return Config; }
	void SetShouldRecordEventFunc(const FShouldRecordEventFunction& Predicate) override;

	// One pass of the core ticker: advances retries and sends at most one payload when one is
	// queued or the flush interval has passed (and no other provider flushed this frame).
	// Returns true, so the ticker keeps calling.
	bool Tick(float DeltaTime) override;

	// The delivery counters; any thread.
	FAnalyticsDeliveryStats GetDeliveryStats() const;

private:
	// The tick past its idle test: resends when bDue, the spare spool file of NeedsSpare (when
	// not null), and, when bMayFlush, the payload's departure.
	bool TickWork(double Now, bool bDue, FPayloadJournal* NeedsSpare, bool bMayFlush);
	// Sends one payload when the cache has one and "HTTP" is loaded; returns whether it did.
	bool FlushOnce();
	void SendLegacyEvent(const FRecordState& State, const FString& EventName, const TArray<FAnalyticsEventAttribute>& Attributes);
	TSharedRef<IHttpRequest> CreateRetryRequest(const FRecordState& State);
	// The collector request for a payload, under the identities it was recorded with.
	TSharedRef<IHttpRequest> MakePayloadRequest(FAnalyticsDelivery::FPayload& Payload, FHttpRequestCompleteDelegate& After);
	// Takes the cache's next payload with its spool file, key and identities; false when none.
	bool TakePayload(FAnalyticsDelivery::FPayload& Out);
	// What both RecordEvent forms do, neither calling the other, so an override of one sees only
	// its own calls.
	void Record(const FString& EventName, const TArray<FAnalyticsEventAttribute>& Attributes);
	// The filter of ShouldRecordEvent, under one published state.
	bool ShouldRecord(const FRecordState& State, const FString& EventName) const;
	// True when payloads may be sent (a server, and "HTTP" loaded).
	bool CanSend() const;
	FDeliveryParams CurrentDeliveryParams() const;
	// Gives the journal the identities that payloads started from now on carry, and publishes
	// them with the rest of the record state.
	void UpdateDeliveryParams();
	// Publishes State with the current identity and servers in place of the record state.
	void PublishRecordState(FRecordState&& State);
	// The completion that logs and recycles the payload's buffer, holding the provider weakly;
	// unbound during destruction.
	FHttpRequestCompleteDelegate MakeCompletion();
	void OnRequestComplete(FHttpRequestPtr Request, FHttpResponsePtr Response, bool bSucceeded);
	// The user agent of payload requests, rebuilt when the HTTP library's default changed.
	FString GetUserAgent();
	FHttpRetrySystem::FRetryDomainsPtr BuildRetryDomains() const;
	void SetUpDelivery();
	// Within BlockUntilFlushed: sleeps until a waiting payload may be sent again when that comes
	// before Deadline; false when nothing waits or it would come too late.
	bool WaitForResend(std::chrono::steady_clock::time_point Deadline);

	bool bSessionInProgress = false;
	FAnalyticsVQ::Config Config;
	FString UserID;
	FString SessionID;
	float FlushIntervalSeconds;
	double NextFlushTime;
	bool bDestroying = false;
	FAnalyticsProviderVQEventCache EventCache;
	// Set by the first recorded event (any thread): until then no spool file is made ready.
	std::atomic<bool> bRecordedAny{ false };
	TPublishedState<FRecordState> RecordState{ FRecordState() };
	TSharedPtr<FHttpRetrySystem::FManager, ESPMode::ThreadSafe> HttpRetryManager;
	FMutex UserAgentLock;
	FString CachedUserAgent GUARDED_BY(UserAgentLock);
	int32 CachedUserAgentVersion GUARDED_BY(UserAgentLock) = 0;
	TSharedPtr<FAnalyticsDelivery, ESPMode::ThreadSafe> Delivery;
};
