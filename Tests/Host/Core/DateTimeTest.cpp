/*
 * Checks the date arithmetic, then the clocks that feed it. Times and spans both count ticks of
 * 100 nanoseconds, times from the start of year 1, so 2.5 seconds is 25000000 ticks. The first
 * tests work on fixed values or on limits that hold whatever the current time is. The later ones
 * depend on which clock is in force: while an FHostTestClock lives it replaces both the seconds
 * counter and UTC, and the real clocks return when it goes out of scope.
 */
#include "HostCore.h"

#include <atomic>
#include <cmath>
#include <ctime>
#include <gtest/gtest.h>
#include <thread>

TEST(DateTimeTest, CalendarTimesGiveUnixSecondsAndIsoText)
{
	struct
	{
		int32 Y, Mo, D, H, Mi, S, Ms;
		int64 Unix;
		const char* Iso;
	} Cases[] = {
		{ 1970, 1, 1, 0, 0, 0, 0, 0, "1970-01-01T00:00:00.000Z" },
		{ 2021, 1, 1, 0, 0, 0, 0, 1609459200, "2021-01-01T00:00:00.000Z" },
		{ 2000, 2, 29, 12, 30, 15, 250, 951827415, "2000-02-29T12:30:15.250Z" },
		{ 1969, 12, 31, 23, 59, 59, 500, -1, "1969-12-31T23:59:59.500Z" },  // rounded down, not toward zero
		{ 1, 1, 1, 0, 0, 0, 0, -62135596800, "0001-01-01T00:00:00.000Z" },
		{ 9999, 12, 31, 23, 59, 59, 999, 253402300799, "9999-12-31T23:59:59.999Z" },
	};
	for (const auto& Case : Cases)
	{
		const FDateTime Time(Case.Y, Case.Mo, Case.D, Case.H, Case.Mi, Case.S, Case.Ms);
		EXPECT_EQ(Time.ToUnixTimestamp(), Case.Unix) << Case.Iso;
		EXPECT_EQ(Time.ToIso8601().ToUTF8(), Case.Iso);
		// The table's seconds are rounded down, so the milliseconds are added back as a positive
		// amount: -1 s + 500 ms is half a second before 1970.
		const FDateTime FromUnix = FDateTime::FromUnixTimestamp(Case.Unix) + FTimespan::FromMilliseconds(Case.Ms);
		EXPECT_EQ(FromUnix.GetTicks(), Time.GetTicks()) << Case.Iso;

		int32 Year = 0, Month = 0, Day = 0;
		Time.GetDate(Year, Month, Day);
		// Packs the date into one number for a single comparison, 20000229 for 29 February 2000.
		EXPECT_EQ(Year * 10000 + Month * 100 + Day, Case.Y * 10000 + Case.Mo * 100 + Case.D) << Case.Iso;
	}
	EXPECT_EQ(FDateTime(1970, 1, 1).GetTicks(), 621355968000000000);
	EXPECT_EQ(FDateTime::UnixEpochTicks, 621355968000000000);
	EXPECT_EQ(FDateTime(1, 1, 1).GetTicks(), 0);
	// A millisecond has 10000 ticks, so the last one of year 9999 starts 9999 ticks before the
	// greatest time.
	EXPECT_EQ(FDateTime(9999, 12, 31, 23, 59, 59, 999).GetTicks() + 9999, FDateTime::MaxValue().GetTicks());
	// 2000 is a leap year, so 29 February lies between and two days pass. 1900 divides by 100 but
	// not by 400, so only one day passes.
	EXPECT_EQ((FDateTime(2000, 3, 1) - FDateTime(2000, 2, 28)).GetTotalSeconds(), 2 * 86400.0);
	EXPECT_EQ((FDateTime(1900, 3, 1) - FDateTime(1900, 2, 28)).GetTotalSeconds(), 86400.0);
}

TEST(DateTimeTest, ComponentsOutOfRangeGiveTheMinimumTime)
{
	// Each row breaks a single component, so a failure points at one range check. Years run from 1
	// to 9999, and second 60 is refused, so leap seconds can't be expressed.
	struct { int32 Y, Mo, D, H, Mi, S, Ms; } Cases[] = {
		{ 2021, 2, 29, 0, 0, 0, 0 }, { 1900, 2, 29, 0, 0, 0, 0 }, { 2021, 4, 31, 0, 0, 0, 0 },
		{ 2021, 13, 1, 0, 0, 0, 0 }, { 2021, 0, 1, 0, 0, 0, 0 }, { 2021, 1, 0, 0, 0, 0, 0 },
		{ 0, 1, 1, 0, 0, 0, 0 }, { 10000, 1, 1, 0, 0, 0, 0 }, { 2021, 1, 1, 24, 0, 0, 0 },
		{ 2021, 1, 1, 0, 60, 0, 0 }, { 2021, 1, 1, 0, 0, 60, 0 }, { 2021, 1, 1, 0, 0, 0, 1000 },
		{ 2021, 1, 1, -1, 0, 0, 0 },
	};
	for (const auto& Case : Cases)
	{
		EXPECT_FALSE(FDateTime::Validate(Case.Y, Case.Mo, Case.D, Case.H, Case.Mi, Case.S, Case.Ms));
		// The constructor reports bad components only by giving the minimum time, which is also
		// the valid date 0001-01-01. Validate is what tells the two apart.
		EXPECT_EQ(FDateTime(Case.Y, Case.Mo, Case.D, Case.H, Case.Mi, Case.S, Case.Ms), FDateTime::MinValue())
			<< Case.Y << "-" << Case.Mo << "-" << Case.D << " " << Case.H << ":" << Case.Mi << ":" << Case.S;
	}
	EXPECT_TRUE(FDateTime::Validate(2000, 2, 29, 23, 59, 59, 999));
}

TEST(DateTimeTest, ArithmeticSaturatesInsteadOfWrapping)
{
	// Holds at any current time, because the greatest span is longer than the whole range of
	// dates.
	EXPECT_EQ(FDateTime::UtcNow() + FTimespan::MaxValue(), FDateTime::MaxValue());
	EXPECT_EQ(FDateTime::UtcNow() - FTimespan::MaxValue(), FDateTime::MinValue());
	EXPECT_EQ(FDateTime::MinValue() - FTimespan(1), FDateTime::MinValue());
	EXPECT_EQ(FTimespan::MaxValue() + FTimespan(1), FTimespan::MaxValue());
	EXPECT_EQ(FTimespan::MinValue() - FTimespan(1), FTimespan::MinValue());
	// Turning this many seconds into ticks would overflow 64 bits, so the limit has to apply
	// before or during the multiplication.
	EXPECT_EQ(FDateTime::FromUnixTimestamp(INT64_MAX), FDateTime::MaxValue());
	EXPECT_EQ(FDateTime::FromUnixTimestamp(INT64_MIN), FDateTime::MinValue());

	// 1.23456789 s is 12345678.9 ticks and rounds to 12345679. Values too large for 64 bits stop
	// at the limits, and NaN becomes 0.
	struct { double Seconds; int64 Ticks; } Cases[] = {
		{ 1.23456789, 12345679 },  // to the nearest tick
		{ -0.0000001, -1 },
		{ 1e300, INT64_MAX },
		{ -1e300, INT64_MIN },
		{ std::nan(""), 0 },
		{ 86400.0 * 31, 31 * FTimespan::TicksPerDay },
	};
	for (const auto& Case : Cases)
	{
		EXPECT_EQ(FTimespan::FromSeconds(Case.Seconds).GetTicks(), Case.Ticks) << Case.Seconds;
	}
	EXPECT_EQ(FTimespan::FromDays(31), FTimespan(31 * FTimespan::TicksPerDay));
	EXPECT_EQ(FTimespan(25000000).GetTotalSeconds(), 2.5);
}

TEST(DateTimeTest, TestClockDrivesBothClocks)
{
	{
		// The inner scope ends the test clock's life before the real clocks are checked below.
		FHostTestClock Clock(50.0, FDateTime(2021, 1, 1));
		EXPECT_EQ(FPlatformTime::Seconds(), 50.0);
		EXPECT_EQ(FDateTime::UtcNow().ToUnixTimestamp(), 1609459200);

		// Advance moves both clocks: the seconds from 50 to 52.5, and UTC by 25000000 ticks.
		Clock.Advance(2.5);
		EXPECT_EQ(FPlatformTime::Seconds(), 52.5);
		EXPECT_EQ(FDateTime::UtcNow() - FDateTime(2021, 1, 1), FTimespan(25000000));

		// SetSeconds moves only the seconds, here even backwards, and SetUtc moves only UTC.
		Clock.SetSeconds(10.0);
		EXPECT_EQ(FPlatformTime::Seconds(), 10.0);
		EXPECT_EQ(FDateTime::UtcNow() - FDateTime(2021, 1, 1), FTimespan(25000000));
		Clock.SetUtc(FDateTime(2030, 6, 1));
		EXPECT_EQ(FDateTime::UtcNow(), FDateTime(2030, 6, 1));
		EXPECT_EQ(Clock.GetSeconds(), 10.0);

		// Another thread sees the same values.
		std::atomic<double> SeenSeconds{ 0.0 };
		std::atomic<int64> SeenTicks{ 0 };
		std::thread Reader([&] {
			SeenSeconds = FPlatformTime::Seconds();
			SeenTicks = FDateTime::UtcNow().GetTicks();
		});
		Reader.join();
		EXPECT_EQ(SeenSeconds.load(), 10.0);
		EXPECT_EQ(SeenTicks.load(), FDateTime(2030, 6, 1).GetTicks());
	}

	// Without a test clock the real clocks are back.
	const double Before = FPlatformTime::Seconds();
	const int64 UnixNow = int64(std::time(nullptr));
	// std::time gives whole seconds and is read a little earlier, so the two may differ slightly;
	// five seconds leaves room for a slow machine.
	EXPECT_NEAR(double(FDateTime::UtcNow().ToUnixTimestamp()), double(UnixNow), 5.0);
	EXPECT_GE(FPlatformTime::Seconds(), Before);
	// 10.0 was the test clock's last value, so reading it here would mean that clock is still in
	// force.
	EXPECT_NE(Before, 10.0);
}

// Without a test clock a stamp's UTC lies between wall-clock reads made around it, to the
// millisecond, for long enough that its calibration is renewed several times; and its order
// grows on one thread and from one thread to the next that it hands over to.
TEST(DateTimeTest, StampsFollowTheWallClockAndRankAcrossThreads)
{
	// In ticks, the unit of the comparisons below.
	constexpr int64 Millisecond = 10000;
	const double Start = FPlatformTime::Seconds();
	int64 LastOrder = FPlatformTime::Stamp().Order;
	int32 Reads = 0;
	// Goes on until both limits are met: a fast machine runs the full 0.2 seconds, and a slow one
	// still makes 1000 reads.
	while (FPlatformTime::Seconds() - Start < 0.2 || Reads < 1000)
	{
		const FDateTime Before = FDateTime::UtcNow();
		const FTimeStamp Stamp = FPlatformTime::Stamp();
		const FDateTime After = FDateTime::UtcNow();
		ASSERT_GE(Stamp.Utc.GetTicks(), Before.GetTicks() - Millisecond) << Reads;
		ASSERT_LE(Stamp.Utc.GetTicks(), After.GetTicks() + Millisecond) << Reads;
		// Strictly greater, so two stamps with the same UTC still have an order.
		ASSERT_GT(Stamp.Order, LastOrder) << Reads;
		LastOrder = Stamp.Order;
		++Reads;
	}

	// Two threads take turns; each stamps once it sees the other's stamp and hands its own over.
	constexpr int32 Turns = 2000;
	// Holds the order of the latest stamp handed over. It starts at 0, so the first stamp must
	// already be above 0.
	std::atomic<int64> Handed{ 0 };
	std::atomic<int32> Turn{ 0 };
	std::atomic<int32> Backwards{ 0 };
	// Parity 0 plays the even turns and 1 the odd ones, so each turn has exactly one player.
	const auto Player = [&](int32 Parity) {
		for (int32 Next = Parity; Next < Turns; Next += 2)
		{
			while (Turn.load() != Next)
			{
				// On a machine with fewer free cores than threads, the other one needs this one's.
				std::this_thread::yield();
			}
			// Taken only after the other thread's turn is seen to be over, so this stamp is later
			// and must have the greater order.
			const int64 Order = FPlatformTime::Stamp().Order;
			if (Order <= Handed.load())
			{
				// Counted and not asserted: leaving early would never pass the turn on, and the
				// other thread would wait forever.
				Backwards.fetch_add(1);
			}
			// Handed has to be stored before Turn, because Turn lets the other thread go on. The
			// other way round, it could compare with an old order.
			Handed.store(Order);
			Turn.store(Next + 1);
		}
	};
	std::thread Other(Player, 1);
	// This thread plays too. The count is read only after the join, when both have finished.
	Player(0);
	Other.join();
	EXPECT_EQ(Backwards.load(), 0);
}
