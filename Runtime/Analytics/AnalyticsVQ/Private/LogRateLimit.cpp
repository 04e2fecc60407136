#include "LogRateLimit.h"

#include "DateTime.h"

#include <cmath>

namespace
{
	// Constant-initialised, so usable from any static constructor of the library.
	FLogRateLimit ProcessLimits[size_t(ELogLimit::Count)];
}

bool FLogRateLimit::ShouldLog(uint64& OutSuppressed)
{
	const double Now = FPlatformTime::Seconds();
	double Last = LastLineSeconds.load(std::memory_order_relaxed);
	// Only a distance of a whole interval either way opens the limit: threads that read the
	// clock a moment apart must not both take a backward step for a reset.
	while (std::abs(Now - Last) >= IntervalSeconds)
	{
		if (LastLineSeconds.compare_exchange_weak(Last, Now, std::memory_order_relaxed))
		{
			OutSuppressed = Suppressed.exchange(0, std::memory_order_relaxed);
			return true;
		}
	}
	Suppressed.fetch_add(1, std::memory_order_relaxed);
	OutSuppressed = 0;
	return false;
}

void FLogRateLimit::Reset()
{
	LastLineSeconds.store(-std::numeric_limits<double>::infinity(), std::memory_order_relaxed);
	Suppressed.store(0, std::memory_order_relaxed);
}

FLogRateLimit& ProcessLogLimit(ELogLimit Warning)
{
	return ProcessLimits[size_t(Warning) < size_t(ELogLimit::Count) ? size_t(Warning) : 0];
}
