/*
 * Checks the host string and name types against tables of inputs and expected results. The first
 * tests cover conversion between UTF-8 and UTF-16, comparison without case, searching, path
 * joining and name interning. The later ones run at text lengths around the point where a string
 * stops fitting in its inline room: ReferenceText builds the units, the expected result is worked
 * out on a plain std::u16string, and ExpectText compares it with the FString.
 */
#include "HostCore.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace
{
	std::string Bytes(std::initializer_list<int> Values)
	{
		std::string Result;
		for (const int Value : Values)
		{
			Result.push_back(char(Value));
		}
		return Result;
	}
}

// Ill-formed UTF-16 is repaired, not rejected: each unpaired surrogate becomes U+FFFD, which is EF
// BF BD in UTF-8, and the unit after it is still read on its own.
TEST(StringTest, Utf16ToUtf8)
{
	// In the row with two high surrogates, the first 0xD83D has no low surrogate after it and is
	// replaced, while the second joins 0xDE00 to give U+1F600, or F0 9F 98 80.
	struct { std::u16string Units; std::string Expected; } Cases[] = {
		{ u"plain", "plain" },
		{ u"\u00e9\u20ac", Bytes({ 0xC3, 0xA9, 0xE2, 0x82, 0xAC }) },
		{ u"\U0001F600", Bytes({ 0xF0, 0x9F, 0x98, 0x80 }) },
		{ std::u16string(u"a\0b", 3), std::string("a\0b", 3) },                 // embedded NUL kept
		{ std::u16string{ 0xD800 }, Bytes({ 0xEF, 0xBF, 0xBD }) },              // lone high surrogate at the end
		{ std::u16string{ 0xDC00, u'x' }, Bytes({ 0xEF, 0xBF, 0xBD, 'x' }) },   // lone low surrogate
		{ std::u16string{ 0xD800, u'y' }, Bytes({ 0xEF, 0xBF, 0xBD, 'y' }) },   // high surrogate, no low after it
		{ std::u16string{ 0xDC00, 0xD800 }, Bytes({ 0xEF, 0xBF, 0xBD, 0xEF, 0xBF, 0xBD }) },  // pair in the wrong order
		{ std::u16string{ 0xD83D, 0xD83D, 0xDE00 }, Bytes({ 0xEF, 0xBF, 0xBD, 0xF0, 0x9F, 0x98, 0x80 }) },
		{ u"", "" },
	};
	for (const auto& Case : Cases)
	{
		EXPECT_EQ(FString(Case.Units).ToUTF8(), Case.Expected) << Case.Expected;
	}
}

// A sequence with the right shape but a forbidden value yields a single U+FFFD for all its bytes,
// so E0 80 AF gives one and not three. Bytes that cannot start a sequence, such as FF and FE, are
// replaced one by one.
TEST(StringTest, Utf8ToUtf16)
{
	// The rejected values come from the payload bits: C0 AF decodes to 0x2F, which fits in one
	// byte; ED A0 80 decodes to 0xD800, a surrogate; F4 90 80 80 decodes to 0x110000, one past the
	// last code point.
	struct { std::string Bytes; std::u16string Expected; } Cases[] = {
		{ "plain", u"plain" },
		{ Bytes({ 0xC3, 0xA9, 0xF0, 0x9F, 0x98, 0x80 }), u"\u00e9\U0001F600" },
		{ std::string("a\0b", 3), std::u16string(u"a\0b", 3) },
		{ Bytes({ 0xE2, 0x82 }), u"\uFFFD" },                         // cut short at the end
		{ Bytes({ 0xE2, 0x82, 'A' }), u"\uFFFDA" },                   // cut short before ASCII, which survives
		{ Bytes({ 0x80, 'b' }), u"\uFFFDb" },                         // stray continuation byte
		{ Bytes({ 0xC0, 0xAF }), u"\uFFFD" },                         // overlong '/'
		{ Bytes({ 0xE0, 0x80, 0xAF }), u"\uFFFD" },                   // overlong, three bytes
		{ Bytes({ 0xED, 0xA0, 0x80 }), u"\uFFFD" },                   // an encoded surrogate
		{ Bytes({ 0xF4, 0x90, 0x80, 0x80 }), u"\uFFFD" },             // past U+10FFFF
		{ Bytes({ 0xFF, 0xFE, 'z' }), u"\uFFFD\uFFFDz" },
	};
	for (const auto& Case : Cases)
	{
		EXPECT_EQ(FString::FromUTF8(Case.Bytes.data(), int32(Case.Bytes.size())).View(), Case.Expected) << Case.Bytes;
	}
	EXPECT_EQ(FString::FromUTF8("stops\0here").View(), u"stops");
	EXPECT_TRUE(FString::FromUTF8(nullptr).IsEmpty());
}

TEST(StringTest, EveryCodePointSurvivesBothConversions)
{
	std::u16string All;
	for (char32_t Code = 1; Code <= 0x10FFFF; ++Code)
	{
		if (Code >= 0xD800 && Code <= 0xDFFF)
		{
			// Surrogate code points have no valid encoding of their own; they would come back as
			// U+FFFD and break the comparison.
			continue;
		}
		if (Code < 0x10000)
		{
			All.push_back(char16_t(Code));
		}
		else
		{
			// Splits the 20 bits left after taking off 0x10000 into two halves of ten. For U+1F600
			// the rest is 0xF600: its upper bits 0x3D give 0xD83D and its lower bits 0x200 give
			// 0xDE00.
			All.push_back(char16_t(0xD800 + ((Code - 0x10000) >> 10)));
			All.push_back(char16_t(0xDC00 + ((Code - 0x10000) & 0x3FF)));
		}
	}
	const std::string Utf8 = FString(All).ToUTF8();
	EXPECT_EQ(FString::FromUTF8(Utf8.data(), int32(Utf8.size())).View(), All);
}

TEST(StringTest, EqualityAndHashIgnoreCase)
{
	// Folding covers Latin-1 letters as well as ASCII; upper and lower case lie 32 apart, as in
	// 0xC9 and 0xE9. It works unit by unit, so U+00DF does not equal the two letters ss.
	struct { const TCHAR* A; const TCHAR* B; bool bEqual; } Cases[] = {
		{ TEXT("AppId"), TEXT("APPID"), true },
		{ TEXT("\u00c9t\u00c9"), TEXT("\u00e9t\u00e9"), true },     // Latin-1 letters
		{ TEXT("\u00de\u00c0"), TEXT("\u00fe\u00e0"), true },
		{ TEXT("\u00d7"), TEXT("\u00f7"), false },                   // multiplication and division signs are not letters
		{ TEXT("\u00df"), TEXT("ss"), false },
		{ TEXT("abc"), TEXT("abcd"), false },
		{ TEXT("[a]"), TEXT("{A}"), false },                         // '[' and '{' differ by 32 too
		{ TEXT(""), TEXT(""), true },
	};
	for (const auto& Case : Cases)
	{
		const FString A(Case.A);
		const FString B(Case.B);
		EXPECT_EQ(A == B, Case.bEqual) << A.ToUTF8() << " / " << B.ToUTF8();
		EXPECT_EQ(A != B, !Case.bEqual);
		EXPECT_EQ(A == Case.B, Case.bEqual);
		// Hashes are compared just for equal pairs: equal keys must hash alike for lookups to
		// work, while different texts may collide.
		if (Case.bEqual)
		{
			EXPECT_EQ(GetTypeHash(A), GetTypeHash(B)) << A.ToUTF8();
			EXPECT_EQ(A.Equals(B, ESearchCase::CaseSensitive), A.View() == B.View());
		}
	}
	EXPECT_NE(FString(std::u16string(u"a\0b", 3)), FString(TEXT("a")));  // an embedded NUL is part of the text
}

TEST(StringTest, SearchAndEdit)
{
	// Nineteen units: Key starts at 0, the semicolon is at 9, key starts at 10 and Other at 14.
	// The indices below refer to these.
	const FString Text(TEXT("Key=Value;key=Other"));
	EXPECT_EQ(Text.Find(TEXT("KEY")), 0);
	EXPECT_EQ(Text.Find(TEXT("key"), ESearchCase::CaseSensitive), 10);
	EXPECT_EQ(Text.Find(TEXT("key"), ESearchCase::IgnoreCase, ESearchDir::FromEnd), 10);
	EXPECT_EQ(Text.Find(TEXT("key"), ESearchCase::IgnoreCase, ESearchDir::FromStart, 1), 10);
	// Searching from the end with a start of 10 leaves out the match that begins at 10, so the one
	// at 0 is found.
	EXPECT_EQ(Text.Find(TEXT("key"), ESearchCase::IgnoreCase, ESearchDir::FromEnd, 10), 0);
	EXPECT_EQ(Text.Find(TEXT("missing")), INDEX_NONE);
	EXPECT_EQ(Text.Find(TEXT("x"), ESearchCase::IgnoreCase, ESearchDir::FromStart, 1000), INDEX_NONE);
	EXPECT_EQ(FString(TEXT("ab")).Find(TEXT("abc")), INDEX_NONE);
	EXPECT_TRUE(Text.StartsWith(TEXT("KEY=")));
	EXPECT_FALSE(Text.StartsWith(TEXT("KEY="), ESearchCase::CaseSensitive));
	EXPECT_TRUE(Text.EndsWith(TEXT("OTHER")));

	EXPECT_EQ(Text.Replace(TEXT("key"), TEXT("K")).ToUTF8(), "Key=Value;K=Other");  // case-sensitive by default
	EXPECT_EQ(Text.Replace(TEXT("key"), TEXT("K"), ESearchCase::IgnoreCase).ToUTF8(), "K=Value;K=Other");
	// Replacement resumes after the inserted text. Scanning the inserted units again would find
	// new matches without end.
	EXPECT_EQ(FString(TEXT("aaa")).Replace(TEXT("a"), TEXT("aa")).ToUTF8(), "aaaaaa");
	EXPECT_EQ(Text.Replace(TEXT(""), TEXT("x")).ToUTF8(), Text.ToUTF8());

	EXPECT_EQ(Text.Left(3).ToUTF8(), "Key");
	EXPECT_EQ(Text.Left(-1).ToUTF8(), "");
	EXPECT_EQ(Text.Mid(14, 100).ToUTF8(), "Other");
	// A negative start moves to 0 without shortening the count, so three units come back, not
	// none.
	EXPECT_EQ(Text.Mid(-5, 3).ToUTF8(), "Key");
	EXPECT_EQ(Text.Right(5).ToUTF8(), "Other");
	EXPECT_EQ(Text.Right(1000).ToUTF8(), Text.ToUTF8());
	EXPECT_EQ(FString(TEXT(" \t trim me \r\n")).TrimStartAndEnd().ToUTF8(), "trim me");
	EXPECT_EQ(FString(TEXT("MiXeD \u00c9")).ToLower().ToUTF8(), "mixed \xC3\xA9");
}

TEST(StringTest, PathJoin)
{
	struct { const TCHAR* A; const TCHAR* B; const char* Expected; } Cases[] = {
		{ TEXT("dir"), TEXT("file"), "dir/file" },
		{ TEXT("dir/"), TEXT("file"), "dir/file" },
		{ TEXT("dir"), TEXT("/file"), "dir/file" },
		{ TEXT("dir/"), TEXT("/file"), "dir/file" },
		{ TEXT(""), TEXT("file"), "file" },
		{ TEXT("dir"), TEXT(""), "dir" },
	};
	for (const auto& Case : Cases)
	{
		EXPECT_EQ((FString(Case.A) / FString(Case.B)).ToUTF8(), Case.Expected);
		FString Appended(Case.A);
		Appended.PathAppend(Case.B, HostChar::Strlen(Case.B));
		EXPECT_EQ(Appended.ToUTF8(), Case.Expected);
	}
}

TEST(StringTest, ToBool)
{
	// Numbers are true when not zero, fractions included: 0.5 would be false if it were cut to an
	// integer first. Spaces around a word are ignored, and unknown words are false.
	struct { const TCHAR* Text; bool bExpected; } Cases[] = {
		{ TEXT("true"), true }, { TEXT("TRUE"), true }, { TEXT(" yes "), true }, { TEXT("On"), true },
		{ TEXT("1"), true }, { TEXT("-2"), true }, { TEXT("0.5"), true },
		{ TEXT("false"), false }, { TEXT("0"), false }, { TEXT("0.0"), false }, { TEXT(""), false },
		{ TEXT("no"), false }, { TEXT("junk"), false },
	};
	for (const auto& Case : Cases)
	{
		EXPECT_EQ(FString(Case.Text).ToBool(), Case.bExpected) << FString(Case.Text).ToUTF8();
	}
}

TEST(StringTest, NamesAreInternedIgnoringCase)
{
	// First has to be made before Second, since the spelling that ToString returns belongs to
	// whichever came first.
	const FName First(TEXT("LogAnalyticsName"));
	const FName Second(TEXT("LOGANALYTICSNAME"));
	EXPECT_EQ(First, Second);
	EXPECT_EQ(GetTypeHash(First), GetTypeHash(Second));
	EXPECT_EQ(Second.ToString().ToUTF8(), "LogAnalyticsName");  // the case of the first use
	EXPECT_FALSE(First == FName(TEXT("Other")));
	EXPECT_TRUE(FName().IsNone());
	EXPECT_TRUE(FName(TEXT("")).IsNone());

	// Names made at once on many threads agree.
	std::vector<std::thread> Threads;
	std::vector<FName> Made(8);
	for (size_t Index = 0; Index < Made.size(); ++Index)
	{
		Threads.emplace_back([&Made, Index] {
			for (int32 Round = 0; Round < 1000; ++Round)
			{
				// The threads race to create and look up the same fifty names. The last round is
				// 999, and 999 % 50 is 49, the name checked below.
				Made[Index] = FName(*FString::Printf(TEXT("ThreadName%d"), Round % 50));
			}
		});
	}
	for (std::thread& Thread : Threads)
	{
		Thread.join();
	}
	for (const FName& Name : Made)
	{
		EXPECT_EQ(Name, FName(TEXT("threadname49")));
	}
}

namespace
{
	// A reference text of Count units: letters, one non-ASCII unit and, from two units on, an
	// embedded NUL, so that a copy that stops at a NUL or drops the upper byte shows.
	std::u16string ReferenceText(size_t Count, char16_t First = u'a')
	{
		std::u16string Text;
		for (size_t Index = 0; Index < Count; ++Index)
		{
			Text.push_back(char16_t(First + Index % 26));
		}
		if (Count >= 2)
		{
			// With 22 units the NUL lands at index 11 and the euro sign at 21, the last place; its
			// upper byte 0x20 is lost if units are narrowed to bytes.
			Text[Count / 2] = u'\0';
			Text[Count - 1] = u'\u20ac';
		}
		return Text;
	}

	// Len, every unit through operator[] and View, and the NUL that operator* puts after them.
	void ExpectText(const FString& Text, const std::u16string& Expected, const std::string& Context)
	{
		// A failed ASSERT leaves this helper at once, so the indexing below does not run past a
		// text that is too short. The calling test goes on.
		ASSERT_EQ(Text.Len(), int32(Expected.size())) << Context;
		EXPECT_EQ(Text.IsEmpty(), Expected.empty()) << Context;
		EXPECT_EQ(std::u16string(Text.View()), Expected) << Context;
		EXPECT_EQ(std::u16string(*Text, Expected.size()), Expected) << Context;
		EXPECT_EQ((*Text)[Expected.size()], u'\0') << Context;
		for (size_t Index = 0; Index < Expected.size(); ++Index)
		{
			EXPECT_EQ(Text[int32(Index)], Expected[Index]) << Context << " at " << Index;
		}
	}

	// Lengths on both sides of the inline room (23 units) and well past it.
	constexpr size_t BoundaryLengths[] = { 0, 1, 22, 23, 24, 100 };
}

TEST(StringTest, CopiesAndMovesAcrossTheInlineBoundary)
{
	for (const size_t Count : BoundaryLengths)
	{
		const std::u16string Ref = ReferenceText(Count);
		const std::string Context = "length " + std::to_string(Count);
		const FString Source(Ref);
		ExpectText(Source, Ref, Context);

		FString Copy(Source);
		ExpectText(Copy, Ref, Context + ", copied");
		if (Count > 0)
		{
			// A copy owns its units: changing it leaves the source alone.
			Copy[0] = u'#';
			EXPECT_EQ(Source[0], Ref[0]) << Context;
			Copy[0] = Ref[0];
		}

		FString Moved(std::move(Copy));
		ExpectText(Moved, Ref, Context + ", moved");
		// A moved-from FString must be empty, which is more than the standard promises for its own
		// strings.
		ExpectText(Copy, u"", Context + ", moved from");
		Copy += TEXT("again");
		ExpectText(Copy, u"again", Context + ", reused after the move");

		// 23 units still fit in the inline room and 24 are the first that do not. Six lengths on
		// each side make 36 pairs, so inline and allocated texts are each assigned onto both
		// kinds.
		for (const size_t TargetCount : BoundaryLengths)
		{
			const std::string Onto = Context + " onto length " + std::to_string(TargetCount);
			FString Assigned(ReferenceText(TargetCount, u'A'));
			Assigned = Source;
			ExpectText(Assigned, Ref, Onto + ", copy-assigned");
			if (Count > 0)
			{
				Assigned[0] = u'#';
				EXPECT_EQ(Source[0], Ref[0]) << Onto;
			}

			FString Donor(Source);
			FString MoveAssigned(ReferenceText(TargetCount, u'A'));
			MoveAssigned = std::move(Donor);
			ExpectText(MoveAssigned, Ref, Onto + ", move-assigned");
			ExpectText(Donor, u"", Onto + ", moved from");
		}

		FString Self(Source);
		FString& Alias = Self;
		Self = Alias;
		ExpectText(Self, Ref, Context + ", copy-assigned to itself");
		// Moving a text onto itself must not run the step that empties the source, or the text
		// would be lost.
		Self = std::move(Alias);
		ExpectText(Self, Ref, Context + ", moved to itself");
	}
}

TEST(StringTest, GrowsAndShrinksAcrossTheInlineBoundary)
{
	for (const size_t Count : BoundaryLengths)
	{
		const std::u16string Ref = ReferenceText(Count);
		const std::string Context = "length " + std::to_string(Count);
		const FString Source(Ref);

		FString ByUnit;
		FString ByChunk;
		FString ByOperator;
		for (size_t Index = 0; Index < Count; ++Index)
		{
			ByUnit.AppendChar(Ref[Index]);
			ByOperator += Ref[Index];
			ExpectText(ByUnit, Ref.substr(0, Index + 1), Context + ", appending units");
		}
		for (size_t Index = 0; Index < Count; Index += 5)
		{
			// The last chunk may be shorter: 24 units go in as 5, 5, 5, 5 and 4, so the text
			// leaves the inline room in the middle of a chunk.
			const size_t Take = std::min<size_t>(5, Count - Index);
			ByChunk.Append(Ref.data() + Index, int32(Take));
			ExpectText(ByChunk, Ref.substr(0, Index + Take), Context + ", appending chunks");
		}
		ExpectText(ByOperator, Ref, Context + ", +=");

		// Appending a text to itself reads the units being grown away from.
		FString Twice(Source);
		// With 22 units the result has 44, so the text must move to a larger block while its own
		// old units are still the source.
		Twice += Twice;
		ExpectText(Twice, Ref + Ref, Context + ", appended to itself");
		FString Joined = Source + Source + TEXT("!");
		ExpectText(Joined, Ref + Ref + u"!", Context + ", joined");

		// A reserved block holding a short text, and an emptied one, copy and refill correctly.
		FString Reserved(Source);
		Reserved.Reserve(200);
		ExpectText(Reserved, Ref, Context + ", reserved");
		ExpectText(FString(Reserved), Ref, Context + ", copy of a reserved text");
		FString ReservedTarget;
		ReservedTarget = Reserved;
		ExpectText(ReservedTarget, Ref, Context + ", copy-assigned from a reserved text");
		Reserved.Empty();
		ExpectText(Reserved, u"", Context + ", emptied");
		ExpectText(FString(Reserved), u"", Context + ", copy of an emptied text");
		Reserved += Source;
		ExpectText(Reserved, Ref, Context + ", refilled");
		Reserved.Reserve(1);
		ExpectText(Reserved, Ref, Context + ", reserved less than it holds");
	}
}

TEST(StringTest, EditsAcrossTheInlineBoundary)
{
	for (const size_t Count : BoundaryLengths)
	{
		const std::u16string Ref = ReferenceText(Count);
		const std::string Context = "length " + std::to_string(Count);
		const FString Source(Ref);
		// From 22 units on, Half is also the index of the embedded NUL, so Mid(Half) starts with
		// it and Left(Half) ends just before it.
		const int32 Half = int32(Count / 2);

		ExpectText(Source.Left(Half), Ref.substr(0, size_t(Half)), Context + ", Left");
		ExpectText(Source.Left(int32(Count) + 5), Ref, Context + ", Left past the end");
		// For lengths 0 and 1 the count is negative, which gives an empty text. The reference
		// needs its own branch, since substr throws when the start lies past the end, as 1 does in
		// an empty string.
		ExpectText(Source.Mid(1, int32(Count) - 2), Count >= 2 ? Ref.substr(1, Count - 2) : u"", Context + ", Mid");
		ExpectText(Source.Mid(Half), Ref.substr(size_t(Half)), Context + ", Mid to the end");
		ExpectText(Source.Right(Half), Ref.substr(Count - size_t(Half)), Context + ", Right");

		// Every 'a' widened to three units, so short texts grow past the inline room.
		std::u16string Widened;
		for (const char16_t Unit : Ref)
		{
			// 22 units hold one a and grow to 24, just past the inline room; 100 units hold four,
			// at 0, 26, 52 and 78, and grow to 108.
			Widened += Unit == u'a' ? std::u16string(u"<a>") : std::u16string(1, Unit);
		}
		ExpectText(Source.Replace(TEXT("a"), TEXT("<a>")), Widened, Context + ", Replace");
		ExpectText(FString(Widened).Replace(TEXT("<a>"), TEXT("a")), Ref, Context + ", Replace back");
	}
}

// A literal's length is worked out while compiling when it can be, at run time otherwise: both
// must stop at the first NUL, and a text must be read no further than its NUL (a block of exactly
// its size, as the sanitizer builds check).
TEST(StringTest, TextLengthStopsAtTheFirstNul)
{
	struct
	{
		FString Text;
		int32 Expected;
		const char* Why;
	} Literals[] = {
		{ TEXT(""), 0, "empty literal" },
		{ TEXT("Level"), 5, "short literal" },
		{ TEXT("ab\0cd"), 2, "NUL inside the literal" },
		{ TEXT("\0Level"), 0, "NUL first" },
		{ TEXT("0123456789012345678901234567890"), 31, "longest literal measured while compiling" },
		{ TEXT("01234567890123456789012345678901"), 32, "one unit longer, measured at run time" },
		{ TEXT("0123456789012345678901234567890123456789"), 40, "long literal" },
		{ TEXT("0123456789012345678901234567890\0tail"), 31, "NUL just past the compiled length" },
		{ nullptr, 0, "null" },
	};
	for (const auto& Case : Literals)
	{
		EXPECT_EQ(Case.Text.Len(), Case.Expected) << Case.Why;
	}
	FString Appended(TEXT("a"));
	Appended += TEXT("bc\0d");
	EXPECT_EQ(Appended.ToUTF8(), "abc");
	EXPECT_EQ(HostChar::Strlen(nullptr), 0);

	// Every length modulo the four units that the run-time count takes a round, in a block that
	// ends right after the NUL.
	for (int32 Count = 0; Count <= 13; ++Count)
	{
		// Thirteen is three full rounds and one unit over, so all four remainders occur. The
		// filler is not zero, so a count that misses the NUL runs out of the block.
		std::vector<TCHAR> Exact(size_t(Count) + 1, u'x');
		Exact[size_t(Count)] = 0;
		EXPECT_EQ(HostChar::Strlen(Exact.data()), Count);
		EXPECT_EQ(FString(Exact.data()).Len(), Count);
		if (Count > 1)
		{
			// An earlier NUL inside the first four units must win over the final one. The guard
			// keeps index 1 from being the final NUL already.
			Exact[1] = 0;
			EXPECT_EQ(HostChar::Length(Exact.data()), 1) << Count;
		}
	}
}
