// What the provider's recording threads, its no-cache flushes and its HTTP completions read of the
// provider: the collector address, the record filter and callbacks, the protocol and caching
// switches, the extra headers and the identity that requests carry. A state is never changed once
// published; a setter publishes a changed copy in its place.
//
// Threads: Publish and Owned belong to one thread (the provider's ticker thread); Read may run on
// any thread at any time, and is one acquire load, with no shared write. Every state published
// stays allocated until the publisher goes, so a reader never holds a freed one: a provider keeps
// one retired state (a few hundred bytes and its strings) per effective setter call, which hosts
// make a handful of times per session.
#pragma once

#include "DeliveryTypes.h"
#include "HttpRetrySystem.h"
#include "IAnalyticsProviderVQ.h"

#include <atomic>
#include <memory>
#include <vector>

struct FRecordState
{
	FString APIServer;
	// The number of alternative servers, which is each request's retry limit.
	uint32 RetryLimit = 0;
	FHttpRetrySystem::FRetryDomainsPtr RetryDomains;
	bool bLegacyProtocol = false;
	bool bCachingEnabled = true;
	IAnalyticsProviderVQ::FShouldRecordEventFunction ShouldRecordEventFunc;
	TArray<IAnalyticsProviderVQ::FOnEventRecorded> EventRecordedCallbacks;
	TMap<FString, FString> AdditionalHeaders;
	// The identity of a payload taken without a spool file, and of every legacy request.
	FDeliveryParams Identity;
};

template <typename T>
class TPublishedState
{
public:
	explicit TPublishedState(T Initial) { Publish(std::move(Initial)); }
	TPublishedState(const TPublishedState&) = delete;
	TPublishedState& operator=(const TPublishedState&) = delete;

	// The state last published; any thread. Valid until the publisher is destroyed.
	const T& Read() const { return *Current.load(std::memory_order_acquire); }
	// The same, on the publishing thread, which needs no ordering to see its own writes.
	const T& Owned() const { return *Current.load(std::memory_order_relaxed); }
	// Makes Next the state that later reads see; the one it replaces stays readable.
	void Publish(T&& Next)
	{
		Kept.push_back(std::make_unique<const T>(std::move(Next)));
		Current.store(Kept.back().get(), std::memory_order_release);
	}

private:
	std::atomic<const T*> Current{ nullptr };
	// Every state ever published, the current one last.
	std::vector<std::unique_ptr<const T>> Kept;
};
