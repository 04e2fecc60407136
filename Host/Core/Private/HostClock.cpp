// The two host clocks and the test clock that can stand in for them.
#include "TestClock.h"
#include "Logging.h"

#include <atomic>
#include <limits>
#include <ctime>

namespace
{
	// Constant-initialised, so clock reads during static initialisation of any library are safe.
	struct FTestClockState
	{
		std::atomic<bool> bActive{ false };
		std::atomic<double> Seconds{ 0.0 };
		std::atomic<int64> UtcTicks{ 0 };
	};

	FTestClockState TestClock;

	timespec ReadClock(clockid_t Clock)
	{
		timespec Now{};
		::clock_gettime(Clock, &Now);
		return Now;
	}

	double ClockSeconds(clockid_t Clock)
	{
		const timespec Now = ReadClock(Clock);
		return double(Now.tv_sec) + double(Now.tv_nsec) * 1e-9;
	}
}

double FPlatformTime::Seconds()
{
	double Seconds = 0.0;
	if (FHostTestClock::TryGetSeconds(Seconds))
	{
		return Seconds;
	}
	return ClockSeconds(CLOCK_MONOTONIC);
}

double FPlatformTime::CoarseSeconds()
{
	// The test clock read here rather than through TryGetSeconds: a frame's idle work is little
	// more than this call.
	if (TestClock.bActive.load(std::memory_order_relaxed))
	{
		return TestClock.Seconds.load();
	}
	return ClockSeconds(CLOCK_MONOTONIC_COARSE);
}

FDateTime FDateTime::UtcNow()
{
	FDateTime Utc;
	if (FHostTestClock::TryGetUtc(Utc))
	{
		return Utc;
	}
	const timespec Now = ReadClock(CLOCK_REALTIME);
	return FromUnixTimestamp(int64(Now.tv_sec)) + FTimespan(int64(Now.tv_nsec) / 100);
}

namespace
{
	// Wall clock minus monotonic clock, in 100 ns ticks, and the monotonic time it was read at.
	// Two relaxed atomics: a reader that pairs an old offset with a new time is off by at most
	// the drift of one refresh interval.
	std::atomic<int64> WallOffsetTicks{ 0 };
	std::atomic<int64> WallOffsetReadAt{ std::numeric_limits<int64>::min() / 2 };
	constexpr int64 WallOffsetLifetimeNs = 50'000'000;

	int64 Nanoseconds(const timespec& Time)
	{
		return int64(Time.tv_sec) * 1'000'000'000 + int64(Time.tv_nsec);
	}

	int64 RefreshWallOffset(int64 MonotonicNs)
	{
		const int64 WallTicks = FDateTime::UtcNow().GetTicks();
		const int64 Offset = WallTicks - MonotonicNs / 100;
		WallOffsetTicks.store(Offset, std::memory_order_relaxed);
		WallOffsetReadAt.store(MonotonicNs, std::memory_order_relaxed);
		return Offset;
	}
}

FTimeStamp FPlatformTime::Stamp()
{
	FTimeStamp Stamp;
	Stamp.Order = Nanoseconds(ReadClock(CLOCK_MONOTONIC));
	if (FHostTestClock::TryGetUtc(Stamp.Utc))
	{
		return Stamp;
	}
	int64 Offset = WallOffsetTicks.load(std::memory_order_relaxed);
	if (Stamp.Order - WallOffsetReadAt.load(std::memory_order_relaxed) > WallOffsetLifetimeNs)
	{
		Offset = RefreshWallOffset(Stamp.Order);
	}
	Stamp.Utc = FDateTime(Stamp.Order / 100 + Offset);
	return Stamp;
}

FHostTestClock::FHostTestClock(double StartSeconds, FDateTime StartUtc)
{
	TestClock.Seconds.store(StartSeconds);
	TestClock.UtcTicks.store(StartUtc.GetTicks());
	const bool bWasActive = TestClock.bActive.exchange(true);
	HOST_CHECKF(!bWasActive, TEXT("Only one FHostTestClock may exist at a time"));
}

FHostTestClock::~FHostTestClock()
{
	TestClock.bActive.store(false);
}

void FHostTestClock::Advance(double Seconds)
{
	SetSeconds(GetSeconds() + Seconds);
	SetUtc(GetUtc() + FTimespan::FromSeconds(Seconds));
}

void FHostTestClock::SetSeconds(double Seconds)
{
	TestClock.Seconds.store(Seconds);
}

void FHostTestClock::SetUtc(FDateTime Utc)
{
	TestClock.UtcTicks.store(Utc.GetTicks());
}

double FHostTestClock::GetSeconds() const
{
	return TestClock.Seconds.load();
}

FDateTime FHostTestClock::GetUtc() const
{
	return FDateTime(TestClock.UtcTicks.load());
}

bool FHostTestClock::TryGetSeconds(double& Out)
{
	if (!TestClock.bActive.load())
	{
		return false;
	}
	Out = TestClock.Seconds.load();
	return true;
}

bool FHostTestClock::TryGetUtc(FDateTime& Out)
{
	if (!TestClock.bActive.load())
	{
		return false;
	}
	Out = FDateTime(TestClock.UtcTicks.load());
	return true;
}
