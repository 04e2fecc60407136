/*
 * Converts between tick counts, calendar dates, Unix seconds and ISO 8601 text. A date is one
 * count of ticks from 0001-01-01; the getters split it by division and remainder, and the calendar
 * part goes through DaysFromCivil and its inverse CivilFromDays. Conversions from seconds clamp to
 * the smallest or largest value instead of wrapping.
 */
#include "DateTime.h"

#include <cmath>

namespace
{
	constexpr int64 TicksPerHour = 3600 * FTimespan::TicksPerSecond;
	constexpr int64 TicksPerMinute = 60 * FTimespan::TicksPerSecond;

	bool IsLeapYear(int32 Year)
	{
		return (Year % 4 == 0 && Year % 100 != 0) || Year % 400 == 0;
	}

	int32 DaysInMonth(int32 Year, int32 Month)
	{
		static constexpr int32 Days[] = { 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31 };
		return Month == 2 && IsLeapYear(Year) ? 29 : Days[Month - 1];
	}

	// Days from 0001-01-01 to the given date, counting years from March so that the leap day
	// falls at the end of the counted year.
	int64 DaysFromCivil(int32 Year, int32 Month, int32 Day)
	{
		const int64 Y = int64(Year) - (Month <= 2 ? 1 : 0);
		// The calendar repeats every 400 years, or 146097 days. 0001-01-01 counts as month 10 of
		// year 0, so DayOfYear is (153 * 10 + 2) / 5 = 306 and the result is 0. Year must be at
		// least 1, so that Y is not negative and the division rounds down.
		const int64 Era = Y / 400;
		const int64 YearOfEra = Y - Era * 400;
		const int64 MonthFromMarch = Month > 2 ? Month - 3 : Month + 9;
		const int64 DayOfYear = (153 * MonthFromMarch + 2) / 5 + Day - 1;
		const int64 DayOfEra = YearOfEra * 365 + YearOfEra / 4 - YearOfEra / 100 + DayOfYear;
		// 306: days from 0000-03-01 to 0001-01-01.
		return Era * 146097 + DayOfEra - 306;
	}

	void CivilFromDays(int64 Days, int32& Year, int32& Month, int32& Day)
	{
		const int64 Z = Days + 306;
		const int64 Era = Z / 146097;
		const int64 DayOfEra = Z - Era * 146097;
		// The terms take out the leap days, so that dividing by 365 gives whole years. On the last
		// day of an era, 146096, this is (146096 - 100 + 4 - 1) / 365 = 399; without the last term
		// it would be 400.
		const int64 YearOfEra = (DayOfEra - DayOfEra / 1460 + DayOfEra / 36524 - DayOfEra / 146096) / 365;
		const int64 DayOfYear = DayOfEra - (365 * YearOfEra + YearOfEra / 4 - YearOfEra / 100);
		const int64 MonthFromMarch = (5 * DayOfYear + 2) / 153;
		Day = int32(DayOfYear - (153 * MonthFromMarch + 2) / 5 + 1);
		Month = int32(MonthFromMarch < 10 ? MonthFromMarch + 3 : MonthFromMarch - 9);
		Year = int32(YearOfEra + Era * 400 + (Month <= 2 ? 1 : 0));
	}

	// Plain division rounds toward zero, which would put half a second before 1970 at Unix second
	// 0 instead of -1. Divisor must be positive.
	int64 FloorDiv(int64 Value, int64 Divisor)
	{
		const int64 Quotient = Value / Divisor;
		return (Value % Divisor != 0 && Value < 0) ? Quotient - 1 : Quotient;
	}
}

FTimespan FTimespan::FromSeconds(double Seconds)
{
	if (std::isnan(Seconds))
	{
		return Zero();
	}
	const double Ticks = std::round(Seconds * double(TicksPerSecond));
	// 2^63 as a double; anything at or past it does not fit.
	constexpr double Limit = 9223372036854775808.0;
	if (Ticks >= Limit)
	{
		return MaxValue();
	}
	// -2^63 itself fits in int64, so only values below it are clamped.
	if (Ticks < -Limit)
	{
		return MinValue();
	}
	return FTimespan(int64(Ticks));
}

bool FDateTime::Validate(int32 Year, int32 Month, int32 Day, int32 Hour, int32 Minute, int32 Second, int32 Millisecond)
{
	// Month is tested before DaysInMonth uses it as an array index.
	return Year >= 1 && Year <= 9999 && Month >= 1 && Month <= 12 && Day >= 1 && Day <= DaysInMonth(Year, Month) &&
		Hour >= 0 && Hour <= 23 && Minute >= 0 && Minute <= 59 && Second >= 0 && Second <= 59 &&
		Millisecond >= 0 && Millisecond <= 999;
}

FDateTime::FDateTime(int32 Year, int32 Month, int32 Day, int32 Hour, int32 Minute, int32 Second, int32 Millisecond)
{
	if (!Validate(Year, Month, Day, Hour, Minute, Second, Millisecond))
	{
		return;
	}
	Ticks = DaysFromCivil(Year, Month, Day) * FTimespan::TicksPerDay + Hour * TicksPerHour + Minute * TicksPerMinute +
		Second * FTimespan::TicksPerSecond + Millisecond * FTimespan::TicksPerMillisecond;
}

int64 FDateTime::ToUnixTimestamp() const
{
	return FloorDiv(Ticks - UnixEpochTicks, FTimespan::TicksPerSecond);
}

FDateTime FDateTime::FromUnixTimestamp(int64 Seconds)
{
	const int64 MinSeconds = -UnixEpochTicks / FTimespan::TicksPerSecond;
	const int64 MaxSeconds = (MaxValue().Ticks - UnixEpochTicks) / FTimespan::TicksPerSecond;
	// Clamped before the multiplication below, which could otherwise overflow.
	if (Seconds <= MinSeconds)
	{
		return MinValue();
	}
	if (Seconds > MaxSeconds)
	{
		return MaxValue();
	}
	return FDateTime(UnixEpochTicks + Seconds * FTimespan::TicksPerSecond);
}

void FDateTime::GetDate(int32& Year, int32& Month, int32& Day) const
{
	CivilFromDays(Ticks / FTimespan::TicksPerDay, Year, Month, Day);
}

int32 FDateTime::GetHour() const
{
	return int32(Ticks % FTimespan::TicksPerDay / TicksPerHour);
}

int32 FDateTime::GetMinute() const
{
	return int32(Ticks % TicksPerHour / TicksPerMinute);
}

int32 FDateTime::GetSecond() const
{
	return int32(Ticks % TicksPerMinute / FTimespan::TicksPerSecond);
}

int32 FDateTime::GetMillisecond() const
{
	return int32(Ticks % FTimespan::TicksPerSecond / FTimespan::TicksPerMillisecond);
}

// Fractions below a millisecond are cut off, not rounded: 59.9996 seconds print as 59.999. No time
// zone is applied; the Z takes the ticks as UTC.
FString FDateTime::ToIso8601() const
{
	int32 Year = 0;
	int32 Month = 0;
	int32 Day = 0;
	GetDate(Year, Month, Day);
	return FString::Printf(TEXT("%04d-%02d-%02dT%02d:%02d:%02d.%03dZ"), Year, Month, Day, GetHour(), GetMinute(),
		GetSecond(), GetMillisecond());
}
