/*
 * Checks the GUID type from both ends: text conversion in six formats, and creation of fresh
 * values. A fixed value is compared against literal strings, so a mistake shared by writer and
 * parser can't cancel itself out, while random values cover digit patterns the fixed one lacks.
 * The refusal cases then pin down how strict the parser is, and the last test ties validity to
 * having a non-zero part.
 */
#include "HostCore.h"

#include <gtest/gtest.h>

namespace
{
	// The digits run up and then down, so swapped words or bytes would show in the text, and the
	// letters A to F make upper and lower case differ.
	const FGuid Known(0x01234567, 0x89ABCDEF, 0xFEDCBA98, 0x76543210);

	const EGuidFormats AllFormats[] = {
		EGuidFormats::Digits,
		EGuidFormats::DigitsLower,
		EGuidFormats::DigitsWithHyphens,
		EGuidFormats::DigitsWithHyphensLower,
		EGuidFormats::DigitsWithHyphensInBraces,
		EGuidFormats::DigitsWithHyphensInParentheses,
	};
}

TEST(GuidTest, EveryFormatWritesItsTextAndParsesBack)
{
	struct { EGuidFormats Format; const char* Expected; } Cases[] = {
		{ EGuidFormats::Digits, "0123456789ABCDEFFEDCBA9876543210" },
		{ EGuidFormats::DigitsLower, "0123456789abcdeffedcba9876543210" },
		{ EGuidFormats::DigitsWithHyphens, "01234567-89AB-CDEF-FEDC-BA9876543210" },
		{ EGuidFormats::DigitsWithHyphensLower, "01234567-89ab-cdef-fedc-ba9876543210" },
		{ EGuidFormats::DigitsWithHyphensInBraces, "{01234567-89AB-CDEF-FEDC-BA9876543210}" },
		{ EGuidFormats::DigitsWithHyphensInParentheses, "(01234567-89AB-CDEF-FEDC-BA9876543210)" },
	};
	for (const auto& Case : Cases)
	{
		const int32 Format = int32(Case.Format);
		EXPECT_EQ(Known.ToString(Case.Format).ToUTF8(), Case.Expected) << Format;

		// Starts with text already in the string, so an append that overwrote its target would
		// fail.
		FString Appended(TEXT("id:"));
		Known.AppendString(Appended, Case.Format);
		EXPECT_EQ(Appended.ToUTF8(), std::string("id:") + Case.Expected) << Format;

		FGuid Parsed;
		EXPECT_TRUE(FGuid::Parse(FString::FromUTF8(Case.Expected), Parsed)) << Format;
		EXPECT_EQ(Parsed, Known) << Format;
	}
}

TEST(GuidTest, RandomGuidsRoundTripThroughEveryFormat)
{
	for (int32 Round = 0; Round < 200; ++Round)
	{
		const FGuid Guid = FGuid::NewGuid();
		for (EGuidFormats Format : AllFormats)
		{
			FGuid Parsed;
			// An assertion that stops the test is used here, so one broken format doesn't print up
			// to 1200 failures.
			ASSERT_TRUE(FGuid::Parse(Guid.ToString(Format), Parsed)) << Guid.ToString(Format).ToUTF8();
			ASSERT_EQ(Parsed, Guid) << Guid.ToString(Format).ToUTF8();
		}
	}
}

TEST(GuidTest, ParseRefusesOtherTextAndLeavesNone)
{
	const char* Cases[] = {
		"",
		"0123456789ABCDEFFEDCBA987654321",                 // 31 digits
		"0123456789ABCDEFFEDCBA98765432100",               // 33 digits
		"0123456789ABCDEFFEDCBA987654321G",                // not hex
		" 0123456789ABCDEFFEDCBA9876543210",               // padded
		"0123456-789AB-CDEF-FEDC-BA9876543210",            // hyphen one place early
		"01234567-89ABCDEF-FEDC-BA9876543210-",            // hyphen moved to the end
		"01234567-89AB-CDEF-FEDC-BA98-76543210",           // a fifth hyphen
		"{01234567-89AB-CDEF-FEDC-BA9876543210)",          // mismatched brackets
		"{01234567-89AB-CDEF-FEDC-BA9876543210",           // unclosed brace
		"{0123456789ABCDEFFEDCBA9876543210}",              // braces need hyphens
		"[01234567-89AB-CDEF-FEDC-BA9876543210]",
		"+1234567-89AB-CDEF-FEDC-BA9876543210",
	};
	for (const char* Text : Cases)
	{
		// Starts from a valid value: a failed parse has to clear the result, not merely leave it
		// untouched.
		FGuid Parsed = Known;
		EXPECT_FALSE(FGuid::Parse(FString::FromUTF8(Text), Parsed)) << Text;
		EXPECT_FALSE(Parsed.IsValid()) << Text;
	}
}

TEST(GuidTest, NewGuidsAreValidAndDistinct)
{
	TSet<FGuid> Seen;
	for (int32 Index = 0; Index < 1000; ++Index)
	{
		FGuid Guid;
		FUnixPlatformMisc::CreateGuid(Guid);
		ASSERT_TRUE(Guid.IsValid());
		Seen.Add(Guid);
		Seen.Add(FGuid::NewGuid());
	}
	// Each of the 1000 rounds adds two values, and a set drops duplicates, so 2000 means no value
	// came twice.
	EXPECT_EQ(Seen.Num(), 2000);

	FGuid Guid = FGuid::NewGuid();
	Guid.Invalidate();
	EXPECT_EQ(Guid, FGuid());
	EXPECT_FALSE(FGuid().IsValid());
	// One non-zero part out of four is enough to be valid.
	EXPECT_TRUE(FGuid(0, 0, 0, 1).IsValid());
}
