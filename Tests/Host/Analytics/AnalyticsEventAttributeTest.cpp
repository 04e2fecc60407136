#include "AnalyticsEventAttribute.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace
{
	using EKind = EAnalyticsAttributeKind;

	struct FValueCase
	{
		FAnalyticsEventAttribute Attribute;
		const char* Expected;
		EKind Kind;
		const char* Why;
	};

	constexpr float FloatLimit = 999999986991104.0f;
	constexpr double DoubleLimit = 999999986991104.0;
	const double Inf = std::numeric_limits<double>::infinity();
	const double NaN = std::numeric_limits<double>::quiet_NaN();
}

TEST(AnalyticsEventAttributeTest, ValueTextsAndKinds)
{
	const FString N(TEXT("Value"));
	const FValueCase Cases[] = {
		{ { N, TEXT("a \"quoted\" text") }, "a \"quoted\" text", EKind::String, "text kept as is" },
		{ { N, FString(TEXT("")) }, "", EKind::String, "empty text" },
		{ { N, true }, "true", EKind::JsonFragment, "bool" },
		{ { N, false }, "false", EKind::JsonFragment, "bool" },
		{ { N, int32(-2147483647 - 1) }, "-2147483648", EKind::JsonFragment, "int32 minimum" },
		{ { N, uint32(4294967295u) }, "4294967295", EKind::JsonFragment, "uint32 maximum" },
		{ { N, std::numeric_limits<int64>::min() }, "-9223372036854775808", EKind::JsonFragment, "int64 minimum" },
		{ { N, std::numeric_limits<uint64>::max() }, "18446744073709551615", EKind::JsonFragment, "uint64 maximum" },
		{ { N, 1.5 }, "1.5", EKind::JsonFragment, "double with a fraction" },
		{ { N, 2.0 }, "2.0", EKind::JsonFragment, "one fractional digit at least" },
		{ { N, 0.1f }, "0.1", EKind::JsonFragment, "float widened, then sanitised" },
		{ { N, -0.0 }, "0.0", EKind::JsonFragment, "negative zero" },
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
		EXPECT_EQ(Case.Attribute.GetNumber(), 0.0) << Case.Why;
		EXPECT_FALSE(Case.Attribute.GetFlag()) << Case.Why;
	}
}

TEST(AnalyticsEventAttributeTest, MakeJsonFragmentIsWrittenBare)
{
	const FAnalyticsEventAttribute Attribute = FAnalyticsEventAttribute::MakeJsonFragment(TEXT("List"), TEXT("[1,2]"));
	EXPECT_TRUE(Attribute.IsJsonFragment());
	EXPECT_EQ(Attribute.GetValue().ToUTF8(), "[1,2]");
}

TEST(AnalyticsEventAttributeTest, NameValidity)
{
	struct { const TCHAR* Name; bool bValid; } Cases[] = {
		{ TEXT(""), false },
		{ TEXT("EventName"), false },
		{ TEXT("eventname"), false },
		{ TEXT("DATEOFFSET"), false },
		{ TEXT("DateOffset"), false },
		{ TEXT("EventName2"), true },
		{ TEXT(" EventName"), true },
		{ TEXT("Level"), true },
	};
	for (const auto& Case : Cases)
	{
		EXPECT_EQ(FAnalyticsEventAttribute::IsValidAttributeName(Case.Name), Case.bValid) << FString(Case.Name).ToUTF8();
	}
}

TEST(AnalyticsEventAttributeDeathTest, InvalidNameBreaksTheCheck)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_DEATH(FAnalyticsEventAttribute(TEXT(""), TEXT("x")), "IsValidAttributeName\\(InName\\)");
	EXPECT_DEATH(FAnalyticsEventAttribute(TEXT("eventNAME"), int32(1)), "IsValidAttributeName\\(InName\\)");
	EXPECT_DEATH(FAnalyticsEventAttribute(TEXT("dateoffset"), 1.0), "IsValidAttributeName\\(InName\\)");
	EXPECT_DEATH(FAnalyticsEventAttribute::MakeJsonFragment(TEXT("DateOffset"), TEXT("1")), "IsValidAttributeName\\(InName\\)");
}
