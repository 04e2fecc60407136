/*
 * Fixes the exact text that Printf and SanitizeFloat produce, down to odd input such as mismatched
 * arguments, missing ones or NaN. Most checks are rows of a finished string beside the expected
 * bytes, passed to one helper that compares them as UTF-8. Printf goes by the argument's real type
 * as well as the specifier, which is why it can take an FString directly and refuse a number for
 * %s.
 */
#include "HostCore.h"

#include <cmath>
#include <cstdint>
#include <gtest/gtest.h>
#include <limits>

namespace
{
	// Actual is already formatted when the row is built, so a crash in Printf happens before
	// ExpectAll starts.
	struct FCase
	{
		FString Actual;
		const char* Expected;
	};

	// Rows are numbered from 0 within each call. A mismatch doesn't stop the loop, so one run
	// shows the failing rows together.
	void ExpectAll(std::initializer_list<FCase> Cases)
	{
		int32 Row = 0;
		for (const FCase& Case : Cases)
		{
			EXPECT_EQ(Case.Actual.ToUTF8(), Case.Expected) << "row " << Row;
			++Row;
		}
	}
}

TEST(FormatTest, EverySpecifierInUse)
{
	// The accented letter is one wide character but two bytes in UTF-8, so the first row also
	// checks the conversion.
	const TCHAR* Wide = TEXT("w\u00e9");
	const FString Text(TEXT("text"));
	// %s takes wide text, an FString or narrow UTF-8, and a null pointer prints as "(null)". %d
	// prints a 64-bit value whole, without a length prefix. The width is a minimum that includes
	// the sign, so %02i leaves 123 and -5 as they are. 2e15f prints as 1.999999974e+15 because
	// that is the nearest float. In "%%%d" the first two signs make one "%", and 5 goes to the
	// rest.
	ExpectAll({
		{ FString::Printf(TEXT("[%s]"), Wide), "[w\xC3\xA9]" },
		{ FString::Printf(TEXT("[%s]"), *Text), "[text]" },
		{ FString::Printf(TEXT("[%s]"), Text), "[text]" },
		{ FString::Printf(TEXT("[%s]"), "narrow \xE2\x82\xAC"), "[narrow \xE2\x82\xAC]" },
		{ FString::Printf(TEXT("[%s]"), static_cast<const TCHAR*>(nullptr)), "[(null)]" },
		{ FString::Printf(TEXT("%d|%d|%d"), int32(-42), std::numeric_limits<int32>::min(), std::numeric_limits<int64>::max()), "-42|-2147483648|9223372036854775807" },
		{ FString::Printf(TEXT("%i|%i"), 7, int8(-8)), "7|-8" },
		{ FString::Printf(TEXT("%u|%u"), std::numeric_limits<uint32>::max(), std::numeric_limits<uint64>::max()), "4294967295|18446744073709551615" },
		{ FString::Printf(TEXT("%02i|%02i|%02i|%02i"), 5, 42, 123, -5), "05|42|123|-5" },
		{ FString::Printf(TEXT("%03i|%03i"), 7, 1000), "007|1000" },
		{ FString::Printf(TEXT("%.3f|%.3f|%.3f"), 1.23456, 2.0f, -0.0005), "1.235|2.000|-0.001" },
		{ FString::Printf(TEXT("%.9e|%.9e"), double(2e15f), 1e300), "1.999999974e+15|1.000000000e+300" },
		{ FString::Printf(TEXT("%04x|%04x|%04x|%X"), 255, 0x12345, uint8(0xAB), 0xBEEFu), "00ff|12345|00ab|BEEF" },
		{ FString::Printf(TEXT("100%%|%%d|%%%d"), 5), "100%|%d|%5" },
		{ FString::Printf(TEXT("%c%c"), TCHAR('O'), 'k'), "Ok" },
		{ FString::Printf(TEXT("%lld|%llu|%zu|%ld|%hd"), int64(-1), uint64(2), size_t(3), 4L, short(5)), "-1|2|3|4|5" },
		{ FString::Printf(TEXT("[%5s][%-5s][%.2s]"), TEXT("ab"), TEXT("ab"), TEXT("abc")), "[   ab][ab   ][ab]" },
		{ FString::Printf(TEXT("%+d|% d|%-4d|"), 3, 3, 3), "+3| 3|3   |" },
		{ FString::Printf(TEXT("no specifiers")), "no specifiers" },
	});
}

// The int16 -1 widens to int first and gives eight f's, while the int64 gives sixteen. In octal,
// 32 set bits make ten 7s with a leading 3 for the two bits left over.
TEST(FormatTest, NegativeNumbersInUnsignedFormsKeepTheirWidth)
{
	// As the platform's printf: the value is reinterpreted at the width of its own type (at least
	// that of int), not sign-extended to 64 bits.
	ExpectAll({
		{ FString::Printf(TEXT("%x|%X"), int32(-1), int32(-2)), "ffffffff|FFFFFFFE" },
		{ FString::Printf(TEXT("%u"), int32(-1)), "4294967295" },
		{ FString::Printf(TEXT("%08x"), int16(-1)), "ffffffff" },
		{ FString::Printf(TEXT("%x"), int64(-1)), "ffffffffffffffff" },
		{ FString::Printf(TEXT("%o"), int32(-1)), "37777777777" },
	});
}

// Whether an argument is used up decides what the later specifiers get. In "[%s] [%s]" the 5 is
// spent on the first, so "next" still reaches the second. The unknown %y takes nothing, so its 5
// goes to the %d after it. A fraction is cut off for %d, 2.9 to 2, and NaN and infinity become 0.
TEST(FormatTest, MismatchesAndMissingArgumentsNeverReadTheWrongMemory)
{
	// A number is never taken for a pointer, nor text for a number: the specifier is written
	// as it stands and the argument is used up.
	ExpectAll({
		{ FString::Printf(TEXT("[%s]"), 12345), "[%s]" },
		{ FString::Printf(TEXT("[%s]"), 1.5), "[%s]" },
		{ FString::Printf(TEXT("[%d]"), TEXT("text")), "[%d]" },
		{ FString::Printf(TEXT("[%f]"), "narrow"), "[%f]" },
		{ FString::Printf(TEXT("[%s|%d]"), 1, TEXT("x")), "[%s|%d]" },
		{ FString::Printf(TEXT("[%s] [%s]"), 5, TEXT("next")), "[%s] [next]" },
		{ FString::Printf(TEXT("[%p]"), 5), "[%p]" },
		// Numbers convert between integer and floating forms.
		{ FString::Printf(TEXT("%d|%.1f|%u"), 2.9, 3, 7.0), "2|3.0|7" },
		{ FString::Printf(TEXT("%d|%d"), std::nan(""), INFINITY), "0|0" },
		// Missing arguments leave their specifiers; extra ones are ignored.
		{ FString::Printf(TEXT("%d %s %.3f")), "%d %s %.3f" },
		{ FString::Printf(TEXT("%d and %d"), 1), "1 and %d" },
		{ FString::Printf(TEXT("%d"), 1, 2, 3), "1" },
		// Unknown or cut-off specifiers are text and take no argument.
		{ FString::Printf(TEXT("%y %d"), 5), "%y 5" },
		{ FString::Printf(TEXT("%*d|"), 5), "%*d|" },
		{ FString::Printf(TEXT("end %"), 5), "end %" },
		{ FString::Printf(TEXT("end %-0"), 5), "end %-0" },
	});
	// A null format gives an empty string, whatever arguments follow.
	EXPECT_TRUE(FString::Printf(nullptr, 1).IsEmpty());
}

TEST(FormatTest, LongOutputIsNotCut)
{
	// One digit, the point and 600 decimals make 602.
	EXPECT_EQ(FString::Printf(TEXT("%.600f"), 1.0).Len(), 602);
	EXPECT_EQ(FString::Printf(TEXT("%9999d"), 1).Len(), 4096);  // widths are capped
	const FString Long(std::u16string(100000, u'y'));
	EXPECT_EQ(FString::Printf(TEXT("<%s>"), Long).Len(), 100002);
	// 1e300 has 301 digits before the point; with the point and six decimals that is 308.
	EXPECT_EQ(FString::Printf(TEXT("%f"), 1e300).Len(), 308);
}

TEST(FormatTest, SanitizeFloat)
{
	// MinDigits is the least number of decimals. Zeros at the end are dropped only down to it, so
	// 1.5 with 3 gives "1.500" and 3.0 with 0 gives "3", while 3.25 keeps both digits. Large
	// values are written out without an exponent.
	struct { double Value; int32 MinDigits; const char* Expected; } Cases[] = {
		{ 0.0, 1, "0.0" },
		{ 1.0, 1, "1.0" },
		{ -2.5, 1, "-2.5" },
		{ 0.1, 1, "0.1" },
		{ 123456.789, 1, "123456.789" },
		{ 1.0 / 3.0, 1, "0.333333" },            // six fractional digits at most
		{ 0.0000004, 1, "0.0" },
		{ 0.0000006, 1, "0.000001" },
		{ 999999986991104.0, 1, "999999986991104.0" },
		{ 1e20, 1, "100000000000000000000.0" },
		{ -0.0, 1, "0.0" },
		{ -0.0000001, 1, "0.0" },                // rounds to zero: no "-0.0"
		{ 3.0, 0, "3" },
		{ 3.25, 0, "3.25" },
		{ 1.5, 3, "1.500" },
		{ std::numeric_limits<double>::quiet_NaN(), 1, "nan" },
		{ std::numeric_limits<double>::infinity(), 1, "inf" },
		{ -std::numeric_limits<double>::infinity(), 1, "-inf" },
	};
	for (const auto& Case : Cases)
	{
		// The value is added to the message because the rows carry no number of their own.
		EXPECT_EQ(FString::SanitizeFloat(Case.Value, Case.MinDigits).ToUTF8(), Case.Expected) << Case.Value;
	}
}
