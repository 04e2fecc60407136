// The test clock's state (TestClock.h), shared by the sources of the host's clocks so that the
// event stamp tests it inline rather than through an exported call.
//
// Threads: atomics; any thread reads them, FHostTestClock writes them.
#pragma once

#include "TestClock.h"

#include <atomic>

// Constant-initialised, so clock reads during static initialisation of any library are safe.
struct FHostTestClockState
{
	std::atomic<bool> bActive{ false };
	std::atomic<double> Seconds{ 0.0 };
	std::atomic<int64> UtcTicks{ 0 };

	// The test clock's UTC when one exists.
	bool TryGetUtc(FDateTime& Out) const
	{
		if (!bActive.load())
		{
			return false;
		}
		Out = FDateTime(UtcTicks.load());
		return true;
	}
};

// Not exported: the library's own.
extern FHostTestClockState GHostTestClock;
