// How often a recurring warning reaches the log: its first occurrence, then at most one line per
// interval, each line told how many occurrences were held back since the line before. Time is
// FPlatformTime::Seconds(), so the host's test clock drives it. A clock seen more than an interval
// behind the last line (a test clock started afresh) opens the limit again.
//
// Threads: ShouldLog and Reset may run on any thread at once; atomics only, no lock, no blocking.
// An occurrence that races a logged line may be counted in the next line's number instead.
#pragma once

#include "CoreTypes.h"

#include <atomic>
#include <limits>

class FLogRateLimit
{
public:
	// IntervalSeconds: the least time between two lines.
	explicit constexpr FLogRateLimit(double InIntervalSeconds = 60.0)
		: IntervalSeconds(InIntervalSeconds)
	{
	}
	FLogRateLimit(const FLogRateLimit&) = delete;
	FLogRateLimit& operator=(const FLogRateLimit&) = delete;

	// Called once per occurrence. True when the caller is to log it now; OutSuppressed then
	// receives how many occurrences were held back since the last line, and 0 otherwise.
	bool ShouldLog(uint64& OutSuppressed);
	// Forgets the last line and the count, so the next occurrence is logged as a first one.
	void Reset();

private:
	const double IntervalSeconds;
	// Minus infinity until the first line.
	std::atomic<double> LastLineSeconds{ -std::numeric_limits<double>::infinity() };
	std::atomic<uint64> Suppressed{ 0 };
};

// The module's warnings that share one limit per process, a minute each.
enum class ELogLimit : uint8
{
	// A JSON-fragment attribute whose text is not one JSON value (FPayloadWriter).
	InvalidJsonFragment,
	// A payload that was slow to finish or large (FAnalyticsProviderVQEventCache).
	SlowOrLargePayload,
	Count,
};

// The process's limit of one of those warnings; it lives as long as the library.
FLogRateLimit& ProcessLogLimit(ELogLimit Warning);
