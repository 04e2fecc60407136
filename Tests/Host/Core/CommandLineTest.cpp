/*
 * Checks how switches and key=value pairs are picked out of a command line, and how the
 * process-wide command line behaves when it is replaced. The parsing tests run tables of streams
 * through FParse and touch no shared state. The last test changes FCommandLine and leaves it
 * empty, so a test that needs a certain command line must set it itself.
 */
#include "HostCore.h"

#include <gtest/gtest.h>

TEST(CommandLineTest, ParamMatchesAWholeSwitchIgnoringCase)
{
	// Param is given without its dash. A match needs a single dash at the start or after white
	// space, and the name must end at white space or the end of the text. The last row shows that
	// an empty name does not match a lone dash.
	struct { const TCHAR* Stream; const TCHAR* Param; bool bExpected; } Cases[] = {
		{ TEXT("-TELEMETRYTESTING"), TEXT("TELEMETRYTESTING"), true },
		{ TEXT("-game -telemetrytesting -log"), TEXT("TELEMETRYTESTING"), true },
		{ TEXT("\t-TelemetryTesting\n"), TEXT("TELEMETRYTESTING"), true },
		{ TEXT("-ANALYTICSDISABLECACHING -TELEMETRYTESTING"), TEXT("ANALYTICSDISABLECACHING"), true },
		{ TEXT("-TELEMETRYTESTINGX"), TEXT("TELEMETRYTESTING"), false },  // a longer switch
		{ TEXT("-XTELEMETRYTESTING"), TEXT("TELEMETRYTESTING"), false },
		{ TEXT("-TELEMETRY"), TEXT("TELEMETRYTESTING"), false },
		{ TEXT("TELEMETRYTESTING"), TEXT("TELEMETRYTESTING"), false },  // no dash
		{ TEXT("--TELEMETRYTESTING"), TEXT("TELEMETRYTESTING"), false },
		{ TEXT("-TELEMETRYTESTING=1"), TEXT("TELEMETRYTESTING"), false },  // a value, not the switch
		{ TEXT("-Note=\"see -TELEMETRYTESTING\""), TEXT("TELEMETRYTESTING"), false },  // quoted text
		{ TEXT("-Note=\"a b\" -TELEMETRYTESTING"), TEXT("TELEMETRYTESTING"), true },
		{ TEXT(""), TEXT("TELEMETRYTESTING"), false },
		{ TEXT("- -"), TEXT(""), false },
	};
	for (const auto& Case : Cases)
	{
		EXPECT_EQ(FParse::Param(Case.Stream, Case.Param), Case.bExpected) << FString(Case.Stream).ToUTF8();
	}
	EXPECT_FALSE(FParse::Param(nullptr, TEXT("X")));
}

TEST(CommandLineTest, ValueStopsAtSeparatorsOnlyWhenAsked)
{
	// Match carries its own equals sign and may leave out the dash. For "-V=a,b) c" the value is
	// "a" when separators stop it, and "a,b)" when only white space does; quotes override both. A
	// key inside a longer one is passed over and the search goes on, which is how "amy" is found
	// after -XANALYTICSUSERID=bob.
	struct { const TCHAR* Stream; const TCHAR* Match; bool bStop; bool bFound; const char* Expected; } Cases[] = {
		{ TEXT("-ANALYTICSUSERID=bob -log"), TEXT("ANALYTICSUSERID="), true, true, "bob" },
		{ TEXT("-ANALYTICSUSERID=bob -log"), TEXT("ANALYTICSUSERID="), false, true, "bob" },
		{ TEXT("-analyticsuserid=Bob"), TEXT("ANALYTICSUSERID="), true, true, "Bob" },
		{ TEXT("-ANALYTICSUSERID=\"Bob Smith\" -log"), TEXT("ANALYTICSUSERID="), true, true, "Bob Smith" },
		{ TEXT("-ANALYTICSUSERID=\"Bob Smith\" -log"), TEXT("ANALYTICSUSERID="), false, true, "Bob Smith" },
		{ TEXT("-ANALYTICSUSERID=\"unclosed value"), TEXT("ANALYTICSUSERID="), true, true, "unclosed value" },
		{ TEXT("-V=a,b) c"), TEXT("V="), true, true, "a" },
		{ TEXT("(V=a)"), TEXT("V="), true, true, "a" },
		{ TEXT("-V=a\tb"), TEXT("V="), true, true, "a" },
		{ TEXT("-V=a,b) c"), TEXT("V="), false, true, "a,b)" },
		{ TEXT("-ANALYTICSUSERID="), TEXT("ANALYTICSUSERID="), true, true, "" },
		{ TEXT("-XANALYTICSUSERID=bob"), TEXT("ANALYTICSUSERID="), true, false, "untouched" },  // another key
		{ TEXT("-XANALYTICSUSERID=bob -ANALYTICSUSERID=amy"), TEXT("ANALYTICSUSERID="), true, true, "amy" },
		{ TEXT("-ANALYTICSAPPVERSION=1.2"), TEXT("ANALYTICSUSERID="), true, false, "untouched" },
		{ TEXT("-MyID=1"), TEXT("-MyID="), true, true, "1" },
	};
	for (const auto& Case : Cases)
	{
		// Tells a missing key, which leaves the text alone, from a key with an empty value, which
		// is found and clears it.
		FString Value(TEXT("untouched"));
		EXPECT_EQ(FParse::Value(Case.Stream, Case.Match, Value, Case.bStop), Case.bFound) << FString(Case.Stream).ToUTF8();
		EXPECT_EQ(Value.ToUTF8(), Case.Expected) << FString(Case.Stream).ToUTF8() << " stop=" << Case.bStop;
	}
}

TEST(CommandLineTest, IntegerValues)
{
	// A number must fill the whole value and fit in int32: "80x" does not give 80, and 99999999999
	// is above 2147483647.
	struct { const TCHAR* Stream; bool bFound; int32 Expected; } Cases[] = {
		{ TEXT("-Port=8080 -log"), true, 8080 },
		{ TEXT("-Port=-3"), true, -3 },
		{ TEXT("-Port=80x"), false, 7 },
		{ TEXT("-Port=99999999999"), false, 7 },
		{ TEXT("-Port="), false, 7 },
		{ TEXT("-log"), false, 7 },
	};
	for (const auto& Case : Cases)
	{
		// A refused value must leave this 7 in place.
		int32 Value = 7;
		EXPECT_EQ(FParse::Value(Case.Stream, TEXT("Port="), Value), Case.bFound) << FString(Case.Stream).ToUTF8();
		EXPECT_EQ(Value, Case.Expected) << FString(Case.Stream).ToUTF8();
	}
}

TEST(CommandLineTest, EarlierCommandLinesStayReadable)
{
	FCommandLine::Set(TEXT("-ANALYTICSUSERID=bob -TELEMETRYTESTING"));
	// A raw pointer kept across the next Set; its text is compared again below to show that Set
	// neither frees nor overwrites it.
	const TCHAR* Earlier = FCommandLine::Get();
	EXPECT_TRUE(FParse::Param(FCommandLine::Get(), TEXT("telemetrytesting")));

	FCommandLine::Set(TEXT("-other"));
	EXPECT_EQ(FString(FCommandLine::Get()).ToUTF8(), "-other");
	EXPECT_EQ(FString(Earlier).ToUTF8(), "-ANALYTICSUSERID=bob -TELEMETRYTESTING");

	FCommandLine::Set(nullptr);
	// Null gives an empty command line, not a null pointer, so callers may read the first
	// character without a check.
	ASSERT_NE(FCommandLine::Get(), nullptr);
	EXPECT_EQ(FCommandLine::Get()[0], u'\0');
}
