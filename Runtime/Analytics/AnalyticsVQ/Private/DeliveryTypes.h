// What the delivery of payloads shares: the identities a payload goes out under, the settings of
// the spool, the reasons for giving a payload up, and the provider's counters.
//
// Threads: FDeliveryParams and FDeliverySettings are values; FDeliveryCounters is atomics only and
// may be updated and read on any thread.
#pragma once

#include "AnalyticsProviderVQDelivery.h"
#include "HostCore.h"

#include <atomic>

// The URL parameters of the collector request, fixed when the payload's first event is cached.
struct FDeliveryParams
{
	FString SessionID;
	FString AppID;
	FString AppVersion;
	FString UserID;
	FString AppEnvironment;
	FString UploadType;
};

// Section [AnalyticsVQ.Delivery] of the engine ini.
struct FDeliverySettings
{
	bool bEnabled = true;
	// Root of the spool; each application ID has a subdirectory of its own.
	FString SpoolDirectory;
	int64 MaxSpoolBytes = 64ll << 20;
	int64 MaxSpoolAgeSeconds = 30ll * 24 * 3600;
	// Payloads that may wait in memory or be in flight at once; past it they wait in the spool.
	int32 MaxPendingPayloads = 8;

	// The settings of the engine ini, with defaults for what it does not say.
	static FDeliverySettings FromConfig();
};

enum class EDeliveryDrop : uint8
{
	SpoolFull,
	TooOld,
	MemoryBound,
	RefusedByHttp,
	InvalidPayload,
	SpoolOffAtExit,
	SpoolError,
	LegacyFailed,
	Count
};

// "spool full" and so on, for log lines.
const TCHAR* LexToString(EDeliveryDrop Reason);

// A counter that recording threads add to at once: each thread adds into a stripe of its own
// (threads beyond the stripes share them), so that they do not pass one cache line around for
// every event. Load sums the stripes; any thread.
class FStripedCounter
{
public:
	void Add(uint64 Amount) { Stripes[ThisThreadStripe()].Value.fetch_add(Amount, std::memory_order_relaxed); }
	uint64 Load() const;

private:
	static uint32 ThisThreadStripe();
	static constexpr uint32 NumStripes = 16;
	struct alignas(64) FStripe
	{
		std::atomic<uint64> Value{ 0 };
	};
	FStripe Stripes[NumStripes];
};

struct FDeliveryCounters
{
	FStripedCounter RecordedEvents;
	std::atomic<uint64> DeliveredEvents{ 0 };
	std::atomic<uint64> SpooledEvents{ 0 };
	std::atomic<uint64> ResentEvents{ 0 };
	std::atomic<uint64> FailedRequests{ 0 };
	std::atomic<uint64> RetriedRequests{ 0 };
	std::atomic<uint64> DuplicateRisks{ 0 };
	std::atomic<uint64> SpoolErrors{ 0 };
	std::atomic<uint64> PayloadBytesInMemory{ 0 };
	std::atomic<uint64> Dropped[int32(EDeliveryDrop::Count)] = {};

	static void Add(std::atomic<uint64>& Counter, uint64 Amount) { Counter.fetch_add(Amount, std::memory_order_relaxed); }
	// A copy of every counter (InvalidFragments is the cache's and left 0).
	FAnalyticsDeliveryStats Snapshot() const;
};
