// Time values and clocks. FTimespan is a signed duration and FDateTime a UTC calendar time, both
// counted in ticks of 100 ns (FDateTime from 0001-01-01 00:00:00, proleptic Gregorian, up to the
// end of 9999). Arithmetic saturates instead of wrapping, so "now + FTimespan::MaxValue()" is
// FDateTime::MaxValue(). FPlatformTime::Seconds is the monotonic clock for schedules. While an
// FHostTestClock exists (TestClock.h), both clocks return its values.
//
// Threads: values are plain; the clocks may be read on any thread and never block.
#pragma once

#include "HostString.h"

#include <compare>

class HOSTCORE_API FTimespan
{
public:
	static constexpr int64 TicksPerMillisecond = 10000;
	static constexpr int64 TicksPerSecond = 10000000;
	static constexpr int64 TicksPerDay = 864000000000;

	constexpr FTimespan() = default;
	constexpr explicit FTimespan(int64 InTicks) : Ticks(InTicks) {}

	// Rounded to the nearest tick, clamped to MinValue..MaxValue; NaN gives Zero.
	static FTimespan FromSeconds(double Seconds);
	static FTimespan FromMilliseconds(double Milliseconds) { return FromSeconds(Milliseconds / 1000.0); }
	static FTimespan FromMinutes(double Minutes) { return FromSeconds(Minutes * 60.0); }
	static FTimespan FromHours(double Hours) { return FromSeconds(Hours * 3600.0); }
	static FTimespan FromDays(double Days) { return FromSeconds(Days * 86400.0); }
	static constexpr FTimespan Zero() { return FTimespan(0); }
	static constexpr FTimespan MaxValue() { return FTimespan(INT64_MAX); }
	static constexpr FTimespan MinValue() { return FTimespan(INT64_MIN); }

	constexpr int64 GetTicks() const { return Ticks; }
	// Ticks / 10000000.0 in double precision.
	constexpr double GetTotalSeconds() const { return double(Ticks) / double(TicksPerSecond); }
	constexpr double GetTotalMilliseconds() const { return double(Ticks) / double(TicksPerMillisecond); }

	friend FTimespan operator+(FTimespan X, FTimespan Y) { return FTimespan(SaturatingAdd(X.Ticks, Y.Ticks)); }
	friend FTimespan operator-(FTimespan X, FTimespan Y) { return FTimespan(SaturatingSub(X.Ticks, Y.Ticks)); }
	friend constexpr auto operator<=>(FTimespan X, FTimespan Y) = default;

	// Tick arithmetic that stops at the int64 limits instead of wrapping.
	static constexpr int64 SaturatingAdd(int64 X, int64 Y)
	{
		int64 Sum = 0;
		return __builtin_add_overflow(X, Y, &Sum) ? (Y > 0 ? INT64_MAX : INT64_MIN) : Sum;
	}
	static constexpr int64 SaturatingSub(int64 X, int64 Y)
	{
		int64 Difference = 0;
		return __builtin_sub_overflow(X, Y, &Difference) ? (Y < 0 ? INT64_MAX : INT64_MIN) : Difference;
	}

private:
	int64 Ticks = 0;
};

class HOSTCORE_API FDateTime
{
public:
	// Ticks of 1970-01-01 00:00:00.
	static constexpr int64 UnixEpochTicks = 621355968000000000;

	constexpr FDateTime() = default;
	constexpr explicit FDateTime(int64 InTicks) : Ticks(InTicks) {}
	// Components of a UTC time; a component out of range (month 13, 2021-02-29, hour 24...) gives
	// MinValue(). Validate tells in advance.
	FDateTime(int32 Year, int32 Month, int32 Day, int32 Hour = 0, int32 Minute = 0, int32 Second = 0, int32 Millisecond = 0);
	static bool Validate(int32 Year, int32 Month, int32 Day, int32 Hour, int32 Minute, int32 Second, int32 Millisecond);

	// The current UTC time (or the test clock's).
	static FDateTime UtcNow();
	static constexpr FDateTime MinValue() { return FDateTime(0); }
	// 9999-12-31 23:59:59.9999999.
	static constexpr FDateTime MaxValue() { return FDateTime(3652059 * FTimespan::TicksPerDay - 1); }

	constexpr int64 GetTicks() const { return Ticks; }
	// Whole seconds since 1970-01-01, rounded down.
	int64 ToUnixTimestamp() const;
	// The time Seconds after 1970-01-01, clamped to MinValue..MaxValue.
	static FDateTime FromUnixTimestamp(int64 Seconds);

	// Calendar components of this time.
	void GetDate(int32& Year, int32& Month, int32& Day) const;
	int32 GetHour() const;
	int32 GetMinute() const;
	int32 GetSecond() const;
	int32 GetMillisecond() const;
	// "YYYY-MM-DDTHH:MM:SS.mmmZ".
	FString ToIso8601() const;

	friend FTimespan operator-(FDateTime X, FDateTime Y) { return FTimespan(X.Ticks - Y.Ticks); }
	// Saturate at MinValue and MaxValue.
	friend FDateTime operator+(FDateTime Time, FTimespan Span) { return Clamp(FTimespan::SaturatingAdd(Time.Ticks, Span.GetTicks())); }
	friend FDateTime operator-(FDateTime Time, FTimespan Span) { return Clamp(FTimespan::SaturatingSub(Time.Ticks, Span.GetTicks())); }
	friend constexpr auto operator<=>(FDateTime X, FDateTime Y) = default;

private:
	static constexpr FDateTime Clamp(int64 InTicks)
	{
		return InTicks < 0 ? MinValue() : InTicks > MaxValue().Ticks ? MaxValue() : FDateTime(InTicks);
	}

	int64 Ticks = 0;
};

// The moment of an event as a recorder needs it: Order ranks moments across threads, and Utc is
// the wall-clock time.
struct FTimeStamp
{
	// A reading of a real counter that every thread shares, also while a test clock runs: the
	// processor's time stamp counter where the kernel keeps time by it, else the monotonic
	// clock's nanoseconds. Only compared with other stamps' orders: a stamp read in a call that
	// started after another call's stamp was read and that call returned is larger (either
	// counts far finer than a call lasts).
	int64 Order = 0;
	FDateTime Utc;
};

struct HOSTCORE_API FPlatformTime
{
	// Seconds of the monotonic clock (or of the test clock); only differences are meaningful.
	static double Seconds();
	// Seconds() read from the kernel's tick-grained copy of the clock: a few milliseconds
	// behind at most, for schedules checked every frame, at a fraction of the cost.
	static double CoarseSeconds();
	// One read of the counter for both parts. Utc is the test clock's when one exists, else the
	// reading moved onto the wall clock by a calibration that is read again at least every
	// 50 ms, so a step of the wall clock shows within that time. Any thread.
	static FTimeStamp Stamp();
};
