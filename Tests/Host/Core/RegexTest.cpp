/*
 * Tests regular expression matching through a pattern object and a matcher that steps through one
 * input. Each FindNext call moves to the next match, and the positions and groups read afterwards
 * belong to that match until the following call. A search that fails leaves no old results behind,
 * and an invalid pattern behaves like one that matches nothing.
 */
#include "HostCore.h"
#include "LogCapture.h"

#include <gtest/gtest.h>
#include <memory>

namespace
{
	struct FMatch
	{
		int32 Begin;
		int32 End;
		std::string Text;
		bool operator==(const FMatch&) const = default;
	};

	std::vector<FMatch> AllMatches(const FRegexPattern& Pattern, const FString& Input)
	{
		std::vector<FMatch> Result;
		FRegexMatcher Matcher(Pattern, Input);
		// The limit keeps a matcher that fails to move past an empty match from looping for ever.
		while (Matcher.FindNext() && Result.size() < 100)
		{
			Result.push_back({ Matcher.GetMatchBeginning(), Matcher.GetMatchEnding(), Matcher.GetCaptureGroup(0).ToUTF8() });
		}
		return Result;
	}
}

TEST(RegexTest, CapturesTheFieldsOfAFileName)
{
	// Only the last group accepts underscores, so a name such as My_Game stays whole.
	const FRegexPattern Pattern(TEXT("^([0-9A-Za-z]+)_([0-9]+)_([0-9]+)_([0-9]+)_(.+)$"));
	ASSERT_TRUE(Pattern.IsValid());
	FRegexMatcher Matcher(Pattern, TEXT("8E1D46DB_100_2031_0_My_Game"));
	ASSERT_TRUE(Matcher.FindNext());
	const char* Expected[] = { "8E1D46DB_100_2031_0_My_Game", "8E1D46DB", "100", "2031", "0", "My_Game" };
	for (int32 Group = 0; Group < 6; ++Group)
	{
		EXPECT_EQ(Matcher.GetCaptureGroup(Group).ToUTF8(), Expected[Group]) << Group;
	}
	// The four fields before it take 8, 3, 4 and 1 characters, plus an underscore after each: 16 +
	// 4 = 20.
	EXPECT_EQ(Matcher.GetCaptureGroupBeginning(5), 20);
	// The pattern has five groups, so 6 and -1 are out of range and give empty text.
	EXPECT_TRUE(Matcher.GetCaptureGroup(6).IsEmpty());
	EXPECT_TRUE(Matcher.GetCaptureGroup(-1).IsEmpty());
	EXPECT_FALSE(Matcher.FindNext());
	// The failed search has cleared the previous match.
	EXPECT_EQ(Matcher.GetMatchBeginning(), INDEX_NONE);
	EXPECT_TRUE(Matcher.GetCaptureGroup(1).IsEmpty());

	// A hyphen stands where the first underscore must be, and the anchor at the start prevents a
	// match further on.
	FRegexMatcher Other(Pattern, TEXT("8E1D46DB-100_2031_0_x"));
	EXPECT_FALSE(Other.FindNext());
}

TEST(RegexTest, FindsEveryMatchInTurn)
{
	// Ends are exclusive: 22 in the first input spans 3 to 5. In the last row the emoji takes two
	// units, so its match with the b ends at 3.
	struct { const TCHAR* Pattern; const TCHAR* Input; std::vector<FMatch> Expected; } Cases[] = {
		{ TEXT("[0-9]+"), TEXT("a1 22 333"), { { 1, 2, "1" }, { 3, 5, "22" }, { 6, 9, "333" } } },
		{ TEXT("x*"), TEXT("ab"), { { 0, 0, "" }, { 1, 1, "" }, { 2, 2, "" } } },  // empty matches move on
		{ TEXT("b"), TEXT("abc"), { { 1, 2, "b" } } },
		{ TEXT("z"), TEXT("abc"), {} },
		{ TEXT("a"), TEXT(""), {} },
		// Positions count UTF-16 units; '.' takes a whole character, surrogate pair included.
		{ TEXT(".b"), TEXT("\U0001F600b\u00e9b"), { { 0, 3, "\xF0\x9F\x98\x80" "b" }, { 3, 5, "\xC3\xA9" "b" } } },
	};
	for (const auto& Case : Cases)
	{
		EXPECT_EQ(AllMatches(FRegexPattern(Case.Pattern), Case.Input), Case.Expected) << FString(Case.Pattern).ToUTF8();
	}
}

TEST(RegexTest, AGroupThatDidNotTakePartIsEmpty)
{
	FRegexMatcher Matcher(FRegexPattern(TEXT("(a)|(b)")), TEXT("b"));
	ASSERT_TRUE(Matcher.FindNext());
	EXPECT_TRUE(Matcher.GetCaptureGroup(1).IsEmpty());
	// The missing position tells a group that took no part from one that matched empty text.
	EXPECT_EQ(Matcher.GetCaptureGroupBeginning(1), INDEX_NONE);
	EXPECT_EQ(Matcher.GetCaptureGroup(2).ToUTF8(), "b");
}

TEST(RegexTest, CaseInsensitiveFlag)
{
	EXPECT_EQ(AllMatches(FRegexPattern(TEXT("abc")), TEXT("ABC")).size(), 0u);
	EXPECT_EQ(AllMatches(FRegexPattern(TEXT("abc"), ERegexPatternFlags::CaseInsensitive), TEXT("xABC")), (std::vector<FMatch>{ { 1, 4, "ABC" } }));
}

TEST(RegexTest, AnInvalidPatternIsLoggedAndMatchesNothing)
{
	FLogCapture Log;
	// Neither the bracket nor the group is closed.
	const FRegexPattern Pattern(TEXT("([a-"));
	EXPECT_FALSE(Pattern.IsValid());
	EXPECT_TRUE(Log.Contains(TEXT("LogRegex: Warning: Invalid regular expression '([a-'"))) << Log.Dump();
	FRegexMatcher Matcher(Pattern, TEXT("([a-"));
	EXPECT_FALSE(Matcher.FindNext());
	EXPECT_TRUE(Matcher.GetCaptureGroup(0).IsEmpty());
}

TEST(RegexTest, AMatcherOutlivesItsPatternObject)
{
	auto Pattern = std::make_unique<FRegexPattern>(TEXT("(o+)"));
	FRegexMatcher Matcher(*Pattern, TEXT("foo boo"));
	// The matcher must keep what it needs of the compiled pattern alive by itself.
	Pattern.reset();
	ASSERT_TRUE(Matcher.FindNext());
	EXPECT_EQ(Matcher.GetCaptureGroup(1).ToUTF8(), "oo");
	ASSERT_TRUE(Matcher.FindNext());
	// The second match starts at the first o of boo: f, o, o, space and b fill positions 0 to 4.
	EXPECT_EQ(Matcher.GetMatchBeginning(), 5);
}
