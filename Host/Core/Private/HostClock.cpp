// The two host clocks and the test clock that can stand in for them.
#include "TestClock.h"
#include "Logging.h"

#include <atomic>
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
}

double FPlatformTime::Seconds()
{
	double Seconds = 0.0;
	if (FHostTestClock::TryGetSeconds(Seconds))
	{
		return Seconds;
	}
	const timespec Now = ReadClock(CLOCK_MONOTONIC);
	return double(Now.tv_sec) + double(Now.tv_nsec) * 1e-9;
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
