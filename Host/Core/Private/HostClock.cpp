// The two host clocks and the test clock that can stand in for them.
#include "HostTestClockState.h"
#include "Logging.h"

#include <atomic>
#include <ctime>

FHostTestClockState GHostTestClock;

namespace
{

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
	// A running test clock takes precedence over the kernel's clock.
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
	if (GHostTestClock.bActive.load(std::memory_order_relaxed))
	{
		return GHostTestClock.Seconds.load();
	}
	// The coarse clock gives the time of the kernel's last tick: cheaper to read than
	// CLOCK_MONOTONIC, but it can lag a few milliseconds behind.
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
	// Nanoseconds become 100 ns ticks, the remainder dropped: 1,550 ns gives 15.
	return FromUnixTimestamp(int64(Now.tv_sec)) + FTimespan(int64(Now.tv_nsec) / 100);
}

FHostTestClock::FHostTestClock(double StartSeconds, FDateTime StartUtc)
{
	// Both values are stored before the flag is raised, so a reader that finds the clock active
	// does not see the values from before.
	GHostTestClock.Seconds.store(StartSeconds);
	GHostTestClock.UtcTicks.store(StartUtc.GetTicks());
	const bool bWasActive = GHostTestClock.bActive.exchange(true);
	HOST_CHECKF(!bWasActive, TEXT("Only one FHostTestClock may exist at a time"));
}

FHostTestClock::~FHostTestClock()
{
	// Only the flag is lowered; the last values stay behind, but readers test the flag first and
	// go back to the real clocks.
	GHostTestClock.bActive.store(false);
}

// Moves both times by the same amount, in two separate steps: another thread may see the seconds
// moved and the UTC time not yet.
void FHostTestClock::Advance(double Seconds)
{
	SetSeconds(GetSeconds() + Seconds);
	SetUtc(GetUtc() + FTimespan::FromSeconds(Seconds));
}

void FHostTestClock::SetSeconds(double Seconds)
{
	GHostTestClock.Seconds.store(Seconds);
}

void FHostTestClock::SetUtc(FDateTime Utc)
{
	GHostTestClock.UtcTicks.store(Utc.GetTicks());
}

double FHostTestClock::GetSeconds() const
{
	return GHostTestClock.Seconds.load();
}

FDateTime FHostTestClock::GetUtc() const
{
	return FDateTime(GHostTestClock.UtcTicks.load());
}

// Out is left as it was when this returns false.
bool FHostTestClock::TryGetSeconds(double& Out)
{
	if (!GHostTestClock.bActive.load())
	{
		return false;
	}
	Out = GHostTestClock.Seconds.load();
	return true;
}

bool FHostTestClock::TryGetUtc(FDateTime& Out)
{
	return GHostTestClock.TryGetUtc(Out);
}
