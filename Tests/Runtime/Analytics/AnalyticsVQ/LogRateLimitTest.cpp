/*
 * Drives a log rate limit with a hand-moved clock and checks both when it lets a line through and
 * how many occurrences it reports as held back since the previous line. One test walks a single
 * limit through a table of clock steps, where each row depends on those before it; the other calls
 * one limit from many threads and balances the counts.
 */
#include "LogRateLimit.h"

#include "TestClock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

TEST(LogRateLimitTest, FirstThenAtMostOncePerIntervalWithTheCountHeldBack)
{
	FHostTestClock Clock(5000.0);
	FLogRateLimit Limit(60.0);
	struct { double Advance; bool bLogs; uint64 Suppressed; const char* Why; } Steps[] = {
		{ 0.0, true, 0, "the first occurrence" },
		{ 0.0, false, 0, "at the same moment" },
		{ 10.0, false, 0, "10 s later" },
		{ 49.5, false, 0, "just under a minute after the line" },
		{ 0.5, true, 3, "a minute after the line, with the 3 held back" },
		{ 59.0, false, 0, "within the next minute" },
		{ -30.0, false, 0, "a clock a little behind the line" },
		{ -90.0, true, 2, "a clock more than a minute behind it (a test clock started afresh)" },
		{ 1000.0, true, 0, "long after, nothing held back" },
	};
	for (const auto& Step : Steps)
	{
		Clock.Advance(Step.Advance);
		// Starts at a value no row expects, so a refused call must also write its zero.
		uint64 Suppressed = 99;
		EXPECT_EQ(Limit.ShouldLog(Suppressed), Step.bLogs) << Step.Why;
		// The second line falls at 5060; the last step back lands on 4999, 61 s before it, so the
		// limit logs and reports the 2 refusals from 5119 and 5089.
		EXPECT_EQ(Suppressed, Step.Suppressed) << Step.Why;
	}
	uint64 Suppressed = 99;
	EXPECT_FALSE(Limit.ShouldLog(Suppressed));
	Limit.Reset();
	EXPECT_TRUE(Limit.ShouldLog(Suppressed)) << "a reset limit logs as for a first occurrence";
	EXPECT_EQ(Suppressed, 0u);

	// Each limit keeps its own time, and a process limit is one object per warning.
	FLogRateLimit Other(1.0);
	EXPECT_TRUE(Other.ShouldLog(Suppressed));
	EXPECT_EQ(&ProcessLogLimit(ELogLimit::InvalidJsonFragment), &ProcessLogLimit(ELogLimit::InvalidJsonFragment));
	EXPECT_NE(&ProcessLogLimit(ELogLimit::InvalidJsonFragment), &ProcessLogLimit(ELogLimit::SlowOrLargePayload));
}

// Threads hitting one limit at once: one line per interval, and no occurrence lost from the counts.
TEST(LogRateLimitTest, ConcurrentOccurrencesLogOnceAndAreAllCounted)
{
	FHostTestClock Clock(5000.0);
	FLogRateLimit Limit(60.0);
	constexpr int32 Threads = 8;
	constexpr int32 PerThread = 2000;
	std::atomic<int32> Lines{ 0 };
	std::atomic<uint64> Counted{ 0 };
	auto Hammer = [&] {
		for (int32 Index = 0; Index < PerThread; ++Index)
		{
			uint64 Suppressed = 0;
			if (Limit.ShouldLog(Suppressed))
			{
				++Lines;
				// The line itself counts as one occurrence on top of those it reports.
				Counted += Suppressed + 1;
			}
		}
	};
	for (int32 Round = 0; Round < 2; ++Round)
	{
		std::vector<std::thread> Workers;
		for (int32 Thread = 0; Thread < Threads; ++Thread)
		{
			Workers.emplace_back(Hammer);
		}
		for (std::thread& Worker : Workers)
		{
			Worker.join();
		}
		EXPECT_EQ(Lines.load(), Round + 1);
		Clock.Advance(60.0);
	}
	// The last round's held-back occurrences go to the next line.
	uint64 Suppressed = 0;
	ASSERT_TRUE(Limit.ShouldLog(Suppressed));
	// Each round makes 16000 calls and one line, so 1 + 16000 are counted by then and 15999 are
	// still held back, 32000 together.
	EXPECT_EQ(Counted.load() + Suppressed, uint64(2 * Threads * PerThread));
}
