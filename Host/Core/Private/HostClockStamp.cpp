// FPlatformTime::Stamp, the time of a recorded event. Where the kernel keeps its own time by the
// processor's time stamp counter, the counter is read here directly: its readings rank moments
// across threads as the kernel's monotonic clock does (which reads the same counter), without
// the conversion that clock makes on every read, and a calibration turns them into wall-clock
// time. The calibration is a point (a counter
// reading with the monotonic and wall clocks read around it) renewed every 50 ms, and the rate
// of the counter measured from the first point to the latest one; until those are 10 ms apart,
// and on any other machine, the kernel's clocks are read instead.
//
// Threads: any. One thread at a time renews the calibration (the others read the kernel's
// clock meanwhile) and publishes it under a sequence count that readers check.
#include "HostTestClockState.h"

#include <atomic>
#include <ctime>
#include <fcntl.h>
#include <limits>
#include <string_view>
#include <sys/prctl.h>
#include <unistd.h>

#if defined(__x86_64__)
#include <x86intrin.h>
#endif

namespace
{
	int64 ReadNs(clockid_t Clock)
	{
		timespec Now{};
		::clock_gettime(Clock, &Now);
		return int64(Now.tv_sec) * 1'000'000'000 + int64(Now.tv_nsec);
	}

	// The real wall clock as FDateTime ticks (100 ns since year 1), whether a test clock runs or not.
	int64 WallTicks()
	{
		timespec Now{};
		::clock_gettime(CLOCK_REALTIME, &Now);
		return (FDateTime::FromUnixTimestamp(int64(Now.tv_sec)) + FTimespan(int64(Now.tv_nsec) / 100)).GetTicks();
	}

	// Wall clock minus monotonic clock, in ticks, and the monotonic time it was read at, for the
	// kernel's stamps. Two relaxed atomics: a reader that pairs an old offset with a new time is
	// off by at most the drift of one refresh interval.
	constexpr int64 RefreshNs = 50'000'000;
	std::atomic<int64> WallOffsetTicks{ 0 };
	std::atomic<int64> WallOffsetReadAt{ std::numeric_limits<int64>::min() / 2 };

	FTimeStamp KernelStamp()
	{
		FTimeStamp Stamp;
		Stamp.Order = ReadNs(CLOCK_MONOTONIC);
		if (GHostTestClock.TryGetUtc(Stamp.Utc))
		{
			return Stamp;
		}
		int64 Offset = WallOffsetTicks.load(std::memory_order_relaxed);
		if (Stamp.Order - WallOffsetReadAt.load(std::memory_order_relaxed) > RefreshNs)
		{
			Offset = WallTicks() - Stamp.Order / 100;
			WallOffsetTicks.store(Offset, std::memory_order_relaxed);
			WallOffsetReadAt.store(Stamp.Order, std::memory_order_relaxed);
		}
		Stamp.Utc = FDateTime(Stamp.Order / 100 + Offset);
		return Stamp;
	}

#if defined(__x86_64__)
	// Read once every earlier instruction has completed, as the kernel reads it for its own
	// clock: a reading made after a lock was taken is then not made before it.
	uint64 ReadCounter()
	{
		_mm_lfence();
		return __rdtsc();
	}

	// True when the kernel's clock source is the counter (it then runs alike on every processor
	// and at a constant rate) and this process may read it.
	bool KernelKeepsTimeByCounter()
	{
		const int File = ::open("/sys/devices/system/clocksource/clocksource0/current_clocksource", O_RDONLY | O_CLOEXEC);
		if (File < 0)
		{
			return false;
		}
		char Name[16] = {};
		const ssize_t Read = ::read(File, Name, sizeof(Name) - 1);
		::close(File);
		int Mode = 0;
		return Read == 4 && std::string_view(Name, 4) == "tsc\n" && ::prctl(PR_GET_TSC, &Mode) == 0 && Mode == PR_TSC_ENABLE;
	}

	enum class ESource : int32
	{
		Undecided,
		Counter,
		Kernel,
	};
	std::atomic<ESource> Source{ ESource::Undecided };

	ESource DecideSource()
	{
		const ESource Decided = KernelKeepsTimeByCounter() ? ESource::Counter : ESource::Kernel;
		Source.store(Decided, std::memory_order_relaxed);
		return Decided;
	}

	// The published calibration: wall ticks at BaseCounter, wall ticks per count times 2^32
	// (0 while the rate is unknown) and the counter reading past which it is renewed. Odd
	// Sequence: being written.
	struct FCalibration
	{
		std::atomic<uint32> Sequence{ 0 };
		std::atomic<uint64> BaseCounter{ 0 };
		std::atomic<int64> BaseWallTicks{ 0 };
		std::atomic<uint64> TicksPerCount{ 0 };
		std::atomic<uint64> RenewCounts{ 0 };
	};
	FCalibration Calibration;
	// Held by the thread renewing it; the first point is that thread's alone.
	std::atomic<bool> bRenewing{ false };
	uint64 FirstCounter = 0;
	int64 FirstMonotonicNs = 0;

	constexpr int64 LeastRateSpanNs = 10'000'000;
	// A point whose monotonic reads lie further apart than this (the thread was interrupted
	// between them) is read again.
	constexpr int64 PointSpreadNs = 4'000;

	int64 WallAt(uint64 Counter, uint64 BaseCounter, int64 BaseWallTicks, uint64 TicksPerCount)
	{
		const __int128 Counts = __int128(int64(Counter - BaseCounter));
		return BaseWallTicks + int64((Counts * __int128(TicksPerCount)) >> 32);
	}

	// Reads a new point and publishes the calibration from it; false when no steady point
	// could be read, the calibration then unchanged.
	bool Renew()
	{
		uint64 Counter = 0;
		int64 MonotonicNs = 0;
		int64 Wall = 0;
		bool bSteady = false;
		for (int32 Attempt = 0; Attempt < 4 && !bSteady; ++Attempt)
		{
			const int64 Before = ReadNs(CLOCK_MONOTONIC);
			Counter = ReadCounter();
			const int64 After = ReadNs(CLOCK_MONOTONIC);
			Wall = WallTicks() - (After - Before) / 200;
			MonotonicNs = Before + (After - Before) / 2;
			bSteady = After - Before <= PointSpreadNs;
		}
		if (!bSteady)
		{
			return false;
		}
		// A first point, or a counter that went back (a resumed machine): the rate is measured
		// from here on.
		if (FirstCounter == 0 || Counter <= FirstCounter)
		{
			FirstCounter = Counter;
			FirstMonotonicNs = MonotonicNs;
		}
		const int64 SpanNs = MonotonicNs - FirstMonotonicNs;
		uint64 TicksPerCount = 0;
		uint64 RenewCounts = 0;
		if (SpanNs >= LeastRateSpanNs)
		{
			const __int128 Counts = __int128(Counter - FirstCounter);
			TicksPerCount = uint64((__int128(SpanNs) << 32) / (Counts * 100));
			RenewCounts = uint64(Counts * RefreshNs / SpanNs);
		}
		const uint32 Sequence = Calibration.Sequence.load(std::memory_order_relaxed);
		Calibration.Sequence.store(Sequence + 1, std::memory_order_relaxed);
		std::atomic_thread_fence(std::memory_order_release);
		Calibration.BaseCounter.store(Counter, std::memory_order_relaxed);
		Calibration.BaseWallTicks.store(Wall, std::memory_order_relaxed);
		Calibration.TicksPerCount.store(TicksPerCount, std::memory_order_relaxed);
		Calibration.RenewCounts.store(RenewCounts, std::memory_order_relaxed);
		Calibration.Sequence.store(Sequence + 2, std::memory_order_release);
		return TicksPerCount != 0;
	}

	// The wall time of Counter when the calibration is due for renewal, being renewed or not
	// usable yet. Out of line: once every 50 ms or so.
	__attribute__((noinline)) int64 RenewOrReadWall(uint64 Counter)
	{
		if (!bRenewing.exchange(true, std::memory_order_acquire))
		{
			const bool bCalibrated = Renew();
			const uint64 BaseCounter = Calibration.BaseCounter.load(std::memory_order_relaxed);
			const int64 BaseWallTicks = Calibration.BaseWallTicks.load(std::memory_order_relaxed);
			const uint64 TicksPerCount = Calibration.TicksPerCount.load(std::memory_order_relaxed);
			bRenewing.store(false, std::memory_order_release);
			if (bCalibrated)
			{
				return WallAt(Counter, BaseCounter, BaseWallTicks, TicksPerCount);
			}
		}
		return WallTicks();
	}

	int64 CounterWall(uint64 Counter)
	{
		const uint32 Sequence = Calibration.Sequence.load(std::memory_order_acquire);
		const uint64 BaseCounter = Calibration.BaseCounter.load(std::memory_order_relaxed);
		const int64 BaseWallTicks = Calibration.BaseWallTicks.load(std::memory_order_relaxed);
		const uint64 TicksPerCount = Calibration.TicksPerCount.load(std::memory_order_relaxed);
		const uint64 RenewCounts = Calibration.RenewCounts.load(std::memory_order_relaxed);
		std::atomic_thread_fence(std::memory_order_acquire);
		// Unsigned: a reading from before the base (another thread renewed meanwhile) goes the
		// slow way too, and so does every reading while the rate is unknown (RenewCounts 0).
		if (Counter - BaseCounter < RenewCounts && (Sequence & 1) == 0 && Calibration.Sequence.load(std::memory_order_relaxed) == Sequence)
		{
			// Within 50 ms of counts and at well under 2^32 ticks per count the product fits.
			return BaseWallTicks + int64(((Counter - BaseCounter) * TicksPerCount) >> 32);
		}
		return RenewOrReadWall(Counter);
	}
#endif
}

FTimeStamp FPlatformTime::Stamp()
{
#if defined(__x86_64__)
	ESource Current = Source.load(std::memory_order_relaxed);
	if (Current == ESource::Undecided)
	{
		Current = DecideSource();
	}
	if (Current == ESource::Counter)
	{
		FTimeStamp Stamp;
		const uint64 Counter = ReadCounter();
		Stamp.Order = int64(Counter);
		if (!GHostTestClock.TryGetUtc(Stamp.Utc))
		{
			Stamp.Utc = FDateTime(CounterWall(Counter));
		}
		return Stamp;
	}
#endif
	return KernelStamp();
}
