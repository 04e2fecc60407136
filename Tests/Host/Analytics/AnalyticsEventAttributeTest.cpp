/*
 * Checks how an attribute turns a typed value into payload text, which kind and formatted flag it
 * then carries, and which names it accepts. A fixed table pins hand-written texts for strings,
 * bools, integers and floating-point edge cases. Two randomised tests compare floating-point texts
 * with FString's own formatting, so a change in SanitizeFloat or Printf moves their expected text
 * too, while the table stays put. These tests share the two limits that divide plain decimal from
 * exponent form. The last tests cover raw fragments, reserved names and the check that stops an
 * invalid name.
 */
#include "AnalyticsEventAttribute.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string_view>

namespace
{
	using EKind = EAnalyticsAttributeKind;

	struct FValueCase
	{
		FAnalyticsEventAttribute Attribute;
		const char* Expected;
		EKind Kind;
		// Printed on failure, but also compared with "raw fragment" in the loop. Rewording that
		// row alone would class it as typed and drop the check that its text is not vouched for.
		const char* Why;
	};

	// The float nearest to 1e15, which both types hold exactly. Floats are 2^26 = 67108864 apart
	// here, so 1e15f becomes this value and the next float up is 1000000054099968. The limit
	// itself still counts as plain decimal.
	constexpr float FloatLimit = 999999986991104.0f;
	constexpr double DoubleLimit = 999999986991104.0;
	const double Inf = std::numeric_limits<double>::infinity();
	const double NaN = std::numeric_limits<double>::quiet_NaN();

	// True when Text is one JSON number, true, false or null, as a payload may take it bare.
	bool IsJsonScalar(const FString& Text)
	{
		// The false turns exceptions off, so malformed text comes back as a discarded value
		// instead of throwing out of the test.
		const nlohmann::json Parsed = nlohmann::json::parse(Text.ToUTF8(), nullptr, false);
		return !Parsed.is_discarded() && (Parsed.is_number() || Parsed.is_boolean() || Parsed.is_null());
	}
}

TEST(AnalyticsEventAttributeTest, ValueTextsAndKinds)
{
	const FString N(TEXT("Value"));
	// The C++ type of each value picks the constructor, so the casts and the f suffixes are part
	// of the case. For example 0.1f widens to about 0.10000000149, rounds to 0.100000 at six
	// digits and loses its trailing zeros down to "0.1".
	const FValueCase Cases[] = {
		{ { N, TEXT("a \"quoted\" text") }, "a \"quoted\" text", EKind::String, "text kept as is" },
		{ { N, FString(TEXT("")) }, "", EKind::String, "empty text" },
		{ { N, true }, "true", EKind::JsonFragment, "bool" },
		{ { N, false }, "false", EKind::JsonFragment, "bool" },
		{ { N, int32(0) }, "0", EKind::JsonFragment, "int32 zero" },
		{ { N, int32(-7) }, "-7", EKind::JsonFragment, "small negative" },
		{ { N, int32(-1234567) }, "-1234567", EKind::JsonFragment, "eight characters" },
		{ { N, int32(9) }, "9", EKind::JsonFragment, "one digit" },
		{ { N, int32(10) }, "10", EKind::JsonFragment, "two digits" },
		{ { N, int32(-99) }, "-99", EKind::JsonFragment, "two digits, negative" },
		{ { N, int32(100) }, "100", EKind::JsonFragment, "a pair and a lone digit" },
		{ { N, int32(-1000) }, "-1000", EKind::JsonFragment, "two pairs" },
		{ { N, uint32(1000000007u) }, "1000000007", EKind::JsonFragment, "zeros inside" },
		{ { N, int64(-100000000000LL) }, "-100000000000", EKind::JsonFragment, "int64 zeros" },
		{ { N, int32(2147483647) }, "2147483647", EKind::JsonFragment, "int32 maximum" },
		{ { N, int32(-2147483647 - 1) }, "-2147483648", EKind::JsonFragment, "int32 minimum" },
		{ { N, uint32(0) }, "0", EKind::JsonFragment, "uint32 zero" },
		{ { N, uint32(4294967295u) }, "4294967295", EKind::JsonFragment, "uint32 maximum" },
		{ { N, std::numeric_limits<int64>::min() }, "-9223372036854775808", EKind::JsonFragment, "int64 minimum" },
		{ { N, std::numeric_limits<int64>::max() }, "9223372036854775807", EKind::JsonFragment, "int64 maximum" },
		{ { N, int64(-1) }, "-1", EKind::JsonFragment, "int64 minus one" },
		{ { N, std::numeric_limits<uint64>::max() }, "18446744073709551615", EKind::JsonFragment, "uint64 maximum" },
		{ { N, uint64(0) }, "0", EKind::JsonFragment, "uint64 zero" },
		{ { N, 1.5 }, "1.5", EKind::JsonFragment, "double with a fraction" },
		{ { N, 2.0 }, "2.0", EKind::JsonFragment, "one fractional digit at least" },
		{ { N, 0.1f }, "0.1", EKind::JsonFragment, "float widened, then sanitised" },
		{ { N, -0.0 }, "0.0", EKind::JsonFragment, "negative zero" },
		{ { N, -4e-7 }, "0.0", EKind::JsonFragment, "a negative value that shows as zero loses its sign" },
		{ { N, -1e-6 }, "-0.000001", EKind::JsonFragment, "the smallest negative that shows keeps it" },
		{ { N, 1e-7 }, "0.0", EKind::JsonFragment, "below six fractional digits" },
		{ { N, 0.1 + 0.2 }, "0.3", EKind::JsonFragment, "rounded to six fractional digits" },
		{ { N, 0.0078125 }, "0.007812", EKind::JsonFragment, "an exact tie rounds to the even digit (down)" },
		{ { N, 0.0234375 }, "0.023438", EKind::JsonFragment, "an exact tie rounds to the even digit (up)" },
		{ { N, 999999986991103.5 }, "999999986991103.5", EKind::JsonFragment, "fraction kept just below the limit" },
		{ { N, 1.9999996 }, "2.0", EKind::JsonFragment, "rounding carries into the whole part" },
		{ { N, -999999.9999999 }, "-1000000.0", EKind::JsonFragment, "the carry adds a digit" },
		{ { N, std::ldexp(1.0, -21) }, "0.0", EKind::JsonFragment, "2^-21 is below half a millionth" },
		{ { N, std::ldexp(1.0, -20) }, "0.000001", EKind::JsonFragment, "2^-20 is above it" },
		{ { N, -std::numeric_limits<double>::denorm_min() }, "0.0", EKind::JsonFragment, "smallest subnormal" },
		{ { N, 3.14159f }, "3.14159", EKind::JsonFragment, "float widened, rounded back to its digits" },
		{ { N, std::numeric_limits<double>::max() }, "1.797693135e+308", EKind::JsonFragment, "largest double" },
		{ { N, std::numeric_limits<float>::max() }, "3.402823466e+38", EKind::JsonFragment, "largest float" },
		{ { N, DoubleLimit }, "999999986991104.0", EKind::JsonFragment, "double at the limit stays decimal" },
		{ { N, -DoubleLimit }, "-999999986991104.0", EKind::JsonFragment, "double at the negative limit" },
		{ { N, std::nextafter(DoubleLimit, Inf) }, "9.999999870e+14", EKind::JsonFragment, "double just above the limit" },
		{ { N, 1e15 }, "1.000000000e+15", EKind::JsonFragment, "double 1e15 is above the limit" },
		{ { N, -2e15 }, "-2.000000000e+15", EKind::JsonFragment, "double below the negative limit" },
		{ { N, FloatLimit }, "999999986991104.0", EKind::JsonFragment, "float at the limit" },
		{ { N, 1e15f }, "999999986991104.0", EKind::JsonFragment, "float 1e15 rounds to the limit itself" },
		{ { N, float(std::nextafter(DoubleLimit, Inf)) }, "999999986991104.0", EKind::JsonFragment, "compared in single precision" },
		{ { N, std::nextafter(FloatLimit, std::numeric_limits<float>::infinity()) }, "1.000000054e+15", EKind::JsonFragment, "next float above" },
		{ { N, 2e15f }, "1.999999974e+15", EKind::JsonFragment, "float widened for formatting" },
		{ { N, -2e15f }, "-1.999999974e+15", EKind::JsonFragment, "float below the negative limit" },
		{ { N, NaN }, "null", EKind::JsonFragment, "double NaN" },
		{ { N, Inf }, "null", EKind::JsonFragment, "double infinity" },
		{ { N, -Inf }, "null", EKind::JsonFragment, "double negative infinity" },
		{ { N, std::numeric_limits<float>::quiet_NaN() }, "null", EKind::JsonFragment, "float NaN" },
		{ { N, -std::numeric_limits<float>::infinity() }, "null", EKind::JsonFragment, "float negative infinity" },
		{ { N, FString(TEXT("{\"a\":1}")), EKind::JsonFragment }, "{\"a\":1}", EKind::JsonFragment, "raw fragment" },
		{ { N, FString(TEXT("7")), EKind::Number }, "7", EKind::Number, "a store kind is kept" },
	};
	for (const FValueCase& Case : Cases)
	{
		EXPECT_EQ(Case.Attribute.GetValue().ToUTF8(), Case.Expected) << Case.Why;
		EXPECT_EQ(Case.Attribute.GetKind(), Case.Kind) << Case.Why;
		EXPECT_EQ(Case.Attribute.IsJsonFragment(), Case.Kind == EKind::JsonFragment) << Case.Why;
		EXPECT_EQ(Case.Attribute.GetName().ToUTF8(), "Value") << Case.Why;
		// The value lives in the text alone: the Number row "7" still reports 0 here, and the row
		// built from true still reports a false flag.
		EXPECT_EQ(Case.Attribute.GetNumber(), 0.0) << Case.Why;
		EXPECT_FALSE(Case.Attribute.GetFlag()) << Case.Why;
		// Only the typed constructors vouch for their text, and what they vouch for is JSON.
		const bool bTyped = Case.Kind == EKind::JsonFragment && std::string_view(Case.Why) != "raw fragment";
		// Tested in one direction only. Text given by the caller must not be marked as formatted,
		// but a typed value may lack the mark, as a double in exponent form does.
		EXPECT_TRUE(bTyped || !Case.Attribute.IsFormattedValue()) << Case.Why;
		if (Case.Attribute.IsFormattedValue())
		{
			EXPECT_TRUE(IsJsonScalar(Case.Attribute.GetValue())) << Case.Why;
		}
	}
}

// The number texts against the host's own formatting (SanitizeFloat and Printf), for values of
// every magnitude either side of the plain decimal limit, at random from a fixed seed.
TEST(AnalyticsEventAttributeTest, NumberTextsMatchTheHostFormatting)
{
	// The standard fixes this engine's sequence but not how the distributions map it, so a failing
	// value repeats only with the same standard library.
	std::mt19937_64 Random(20240611);
	auto Expected = [](double Value) {
		// Both ends are inclusive, to match the rows at the limit. NaN would fail both comparisons
		// and fall to the exponent form, so callers pass finite values only.
		const bool bPlain = Value <= DoubleLimit && Value >= -DoubleLimit;
		return (bPlain ? FString::SanitizeFloat(Value, 1) : FString::Printf(TEXT("%.9e"), Value)).ToUTF8();
	};
	std::uniform_real_distribution<double> Mantissa(-10.0, 10.0);
	// With a mantissa up to 10 this reaches magnitudes near 1e21, well past the limit, and goes
	// down to values that show as 0.0.
	std::uniform_int_distribution<int> Exponent(-9, 20);
	std::uniform_int_distribution<int> Depth(1, 40);
	for (int32 Round = 0; Round < 20000; ++Round)
	{
		const double Scaled = Mantissa(Random) * std::pow(10.0, Exponent(Random));
		// Rounded to a power-of-two grid, which makes exact ties at the sixth digit common; and
		// doubles of any bit pattern, mostly tiny or huge.
		const int GridBits = Depth(Random);
		// Scaling by a power of two, rounding to a whole number and scaling back gives a multiple
		// of 2^-GridBits: 0.3 with 2 bits becomes 1.2, then 1, then 0.25.
		const double OnGrid = std::ldexp(std::round(std::ldexp(Scaled, GridBits)), -GridBits);
		uint64 Bits = Random();
		double AnyBits = 0.0;
		// Copying the bytes is the defined way to read the bits as a double; a pointer cast would
		// break the aliasing rules.
		std::memcpy(&AnyBits, &Bits, sizeof(AnyBits));
		for (const double Value : { Scaled, OnGrid, AnyBits })
		{
			// About one bit pattern in 2048 has all exponent bits set and is an infinity or NaN.
			// Those give "null", which the table covers.
			if (std::isfinite(Value))
			{
				const FAnalyticsEventAttribute Attribute(TEXT("V"), Value);
				ASSERT_EQ(Attribute.GetValue().ToUTF8(), Expected(Value)) << Value;
				const bool bPlain = Value <= DoubleLimit && Value >= -DoubleLimit;
				// For a double the mark must be present exactly when the text is plain decimal;
				// exponent form goes unmarked.
				ASSERT_EQ(Attribute.IsFormattedValue(), bPlain) << Value;
				ASSERT_TRUE(!bPlain || IsJsonScalar(Attribute.GetValue())) << Value;
			}
		}
		const float Single = float(Scaled);
		const bool bPlainFloat = Single <= FloatLimit && Single >= -FloatLimit;
		const std::string ExpectedFloat = bPlainFloat ? FString::SanitizeFloat(double(Single), 1).ToUTF8() : FString::Printf(TEXT("%.9e"), double(Single)).ToUTF8();
		const FAnalyticsEventAttribute SingleAttribute(TEXT("V"), Single);
		ASSERT_EQ(SingleAttribute.GetValue().ToUTF8(), ExpectedFloat) << Single;
		// Unlike a double, a float must carry the mark in exponent form as well, and that text
		// must still parse as a JSON number.
		ASSERT_TRUE(SingleAttribute.IsFormattedValue() && IsJsonScalar(SingleAttribute.GetValue())) << Single;
	}
}

// The plain decimal texts in every binary magnitude up to the limit, each exact way of rounding
// the sixth fractional digit included: random bits, values on grids of 2^-7 to 2^-40 (an odd
// multiple of 2^-7 is an exact tie at the sixth digit) and their neighbours one bit apart.
TEST(AnalyticsEventAttributeTest, PlainDecimalTextsInEveryMagnitude)
{
	std::mt19937_64 Random(7031);
	std::uniform_int_distribution<int> GridBits(7, 40);
	// The low end lies below the smallest subnormal, 2^-1074, so the first values underflow to
	// zero. At the high end 2^49 is about 5.6e14 and 2^50 about 1.13e15, so the limit is crossed
	// within exponent 49.
	for (int Exponent = -1080; Exponent <= 50; ++Exponent)
	{
		for (int32 Round = 0; Round < 40; ++Round)
		{
			// The shift leaves 53 bits, which a double holds exactly, so the scaled fraction is
			// below 1 and the sum runs from 1 to 2. Exponent alone then sets the magnitude.
			const double Mantissa = std::ldexp(double(Random() >> 11), -53) + 1.0;
			const double Scaled = std::ldexp(Mantissa, Exponent);
			const int Bits = GridBits(Random);
			const double OnGrid = std::ldexp(std::round(std::ldexp(Scaled, Bits)), -Bits);
			// For tiny values OnGrid is 0, and its neighbour towards the limit is the smallest
			// subnormal. Next to a tie, the neighbours must round down and up by value, not to the
			// even digit.
			for (const double Magnitude : { Scaled, OnGrid, std::nextafter(OnGrid, 0.0), std::nextafter(OnGrid, DoubleLimit) })
			{
				// The negative side includes -0.0 and values that round to zero, whose text must
				// have no minus sign.
				for (const double Value : { Magnitude, -Magnitude })
				{
					if (Value > DoubleLimit || Value < -DoubleLimit)
					{
						continue;
					}
					const FAnalyticsEventAttribute Attribute(TEXT("V"), Value);
					ASSERT_EQ(Attribute.GetValue().ToUTF8(), FString::SanitizeFloat(Value, 1).ToUTF8()) << Value;
				}
			}
		}
	}
}

TEST(AnalyticsEventAttributeTest, MakeJsonFragmentIsWrittenBare)
{
	const FAnalyticsEventAttribute Attribute = FAnalyticsEventAttribute::MakeJsonFragment(TEXT("List"), TEXT("[1,2]"));
	EXPECT_TRUE(Attribute.IsJsonFragment());
	EXPECT_EQ(Attribute.GetValue().ToUTF8(), "[1,2]");
}

// The two reserved names are refused in any letter case, but only as the whole name, so
// "EventName2" and "EventName " pass. Names holding a NUL need an explicit length, because a view
// made from a bare literal ends at the first NUL. "Level\0EventName" is judged as "Level" and
// passes; "\0Level" is judged as empty and fails.
TEST(AnalyticsEventAttributeTest, NameValidity)
{
	// Names are judged up to their first NUL, as the payload writes them.
	struct { std::u16string_view Name; bool bValid; } Cases[] = {
		{ u"", false },
		{ u"EventName", false },
		{ u"eventname", false },
		{ u"eVeNtNaMe", false },
		{ u"DATEOFFSET", false },
		{ u"DateOffset", false },
		{ { u"\0Level", 6 }, false },
		{ { u"EventName\0tail", 14 }, false },
		{ { u"dateoffset\0", 11 }, false },
		{ u"EventName2", true },
		{ u"EventNam", true },
		{ u"DateOffse", true },
		{ u" EventName", true },
		{ u"EventName ", true },
		{ u"Event_Name", true },
		{ u"\u00C9ventName", true },
		{ u"EventNameEventName", true },
		{ { u"Level\0EventName", 15 }, true },
		{ u"Level", true },
		{ u"x", true },
	};
	for (const auto& Case : Cases)
	{
		const FString Name(Case.Name);
		EXPECT_EQ(FAnalyticsEventAttribute::IsValidAttributeName(Name), Case.bValid) << Name.ToUTF8();
	}
}

TEST(AnalyticsEventAttributeDeathTest, InvalidNameBreaksTheCheck)
{
	// This style runs the test binary again for each death check instead of continuing in a forked
	// copy, which matters once other threads exist.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	// The pattern matches the failed expression as printed, so renaming the parameter or the
	// function breaks these tests. The backslashes are doubled to reach the regex as escaped
	// parentheses.
	EXPECT_DEATH(FAnalyticsEventAttribute(TEXT(""), TEXT("x")), "IsValidAttributeName\\(InName\\)");
	EXPECT_DEATH(FAnalyticsEventAttribute(TEXT("eventNAME"), int32(1)), "IsValidAttributeName\\(InName\\)");
	EXPECT_DEATH(FAnalyticsEventAttribute(TEXT("dateoffset"), 1.0), "IsValidAttributeName\\(InName\\)");
	EXPECT_DEATH(FAnalyticsEventAttribute::MakeJsonFragment(TEXT("DateOffset"), TEXT("1")), "IsValidAttributeName\\(InName\\)");
}
