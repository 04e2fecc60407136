#include "HostString.h"
#include "JsonValueCheck.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <random>
#include <string>
#include <vector>

namespace
{
	bool Check16(const std::u16string& Text)
	{
		return JsonValueCheck::IsSingleValue(Text.data(), int32(Text.size()));
	}

	// SkipValue over the first Length bytes of Text, copied to a heap block of their exact size so
	// that a read past End is a fault under the address sanitizer. OutOffset receives the offset
	// of where it stopped, or -1 for a position outside the bytes.
	bool Skip8(const std::string& Text, int64& OutOffset, size_t Length = std::string::npos)
	{
		const std::vector<uint8> Bytes(Text.begin(), Text.end());
		const uint8* Begin = Bytes.data();
		const uint8* End = Begin + std::min(Length, Bytes.size());
		const uint8* Stop = nullptr;
		const bool bValue = JsonValueCheck::SkipValue(Begin, End, Stop);
		OutOffset = Stop >= Begin && Stop <= End ? Stop - Begin : -1;
		return bValue;
	}

	std::u16string Utf16(const std::string& Utf8)
	{
		std::u16string Out;
		HostUtf::AppendUtf16(Utf8, Out);
		return Out;
	}

	std::string Nested(int32 Depth, const std::string& Open, const std::string& Inner, const std::string& Close)
	{
		std::string Text;
		for (int32 Level = 0; Level < Depth; ++Level)
		{
			Text += Open;
		}
		Text += Inner;
		for (int32 Level = 0; Level < Depth; ++Level)
		{
			Text += Close;
		}
		return Text;
	}
}

// The same table for both entry points: the UTF-16 check of a whole text, and the UTF-8 skip of
// one value followed by nothing but whitespace.
TEST(JsonValueCheckTest, ValidAndInvalidTexts)
{
	struct { std::string Text; bool bValid; } Cases[] = {
		{ "{\"a\":1}", true }, { "[1,2]", true }, { "-0.5e3", true }, { "true", true }, { "false", true },
		{ "null", true }, { "\"text\"", true }, { "0", true }, { "-0", true }, { "42", true }, { "4.99", true },
		{ "1E+2", true }, { "1e-2", true }, { "{}", true }, { "[]", true }, { "\"\"", true },
		{ " \t\r\n42\n ", true }, { "[ 1 , { \"k\" : [ ] } ]", true },
		{ "{\"a\":{\"b\":[true,false,null,\"x\",-1.5E-7]},\"c\":{}}", true },
		{ "\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\\u00E9\\uD83D\\uDE00\"", true },
		{ "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\"", true },
		{ "notjson", false }, { "", false }, { " \n\t ", false }, { "NaN", false }, { "Infinity", false },
		{ "-Infinity", false }, { "1,\"EventName\":\"Forged\"", false }, { "{\"a\":1} x", false },
		{ "{\"a\":1}}", false }, { "[1,2", false }, { "{\"a\":1", false }, { "]", false }, { "[1,]", false },
		{ "{\"a\":1,}", false }, { "{\"a\"}", false }, { "{a:1}", false }, { "{1:2}", false }, { "[1 2]", false },
		{ "{\"a\":1 \"b\":2}", false }, { "1 2", false }, { "'x'", false }, { "01", false }, { "-", false },
		{ "1.", false }, { ".5", false }, { "+1", false }, { "1e", false }, { "1e+", false }, { "0x10", false },
		{ "-01", false }, { "tru", false }, { "True", false }, { "nulls", false }, { "\"abc", false },
		{ "\"a\\qb\"", false }, { "\"\\u12\"", false }, { "\"\\u12G4\"", false }, { "\"tab\there\"", false },
		{ "\"\x01\"", false }, { "\"\x1F\"", false }, { "\"a\"b", false }, { "42 // note", false },
		{ "\v42", false },   // vertical tab is not JSON whitespace
		{ "\"\\uD800\"", false }, { "\"\\uDC00\"", false }, { "\"\\uD800\\u0041\"", false },
		{ "\"\\uD800x\"", false }, { "\"\\uDE00\\uD83D\"", false }, { "\"\\uD83D\\uD83D\"", false },
	};
	for (const auto& Case : Cases)
	{
		EXPECT_EQ(Check16(Utf16(Case.Text)), Case.bValid) << "UTF-16: " << Case.Text;
		int64 Offset = 0;
		const bool bSkipped = Skip8(Case.Text, Offset);
		const size_t Rest = bSkipped ? Case.Text.find_first_not_of(" \t\r\n", size_t(Offset)) : 0;
		EXPECT_EQ(bSkipped && Rest == std::string::npos, Case.bValid) << "UTF-8: " << Case.Text;
		EXPECT_EQ(nlohmann::json::accept(Case.Text), Case.bValid) << "the table itself, by nlohmann: " << Case.Text;
	}
}

// Beyond a double's range a reader takes a number for an infinity; rounding to zero is harmless.
TEST(JsonValueCheckTest, NumbersOutsideADoublesRangeAreRefused)
{
	struct { std::string Text; bool bValid; } Cases[] = {
		{ "1e999", false }, { "-1e400", false }, { "1.8e308", false }, { "1e309", false },
		{ "1.7976931348623159e308", false },   // rounds up to an infinity
		{ "1.7976931348623157e308", true },    // the largest double
		{ "-1.7976931348623158e308", true },   // below the halfway point, so it rounds down to it
		{ "1e308", true }, { "0.1e309", true }, { "10e307", true }, { "100e307", false },
		{ "1e0000000000000000000000308", true }, { "1e99999999999999999999999999", false },
		{ "0.00000000001e318", true }, { "0.00000000001e320", false },
		{ "1e-400", true }, { "-1e-99999999999999999999", true },
		{ "0e999", true }, { "-0.000e99999", true },   // zero whatever its exponent
		{ std::string(308, '9'), true },                // 10^308 - 1
		{ "1" + std::string(308, '0'), true },          // 10^308
		{ "2" + std::string(308, '0'), false },         // 2 * 10^308
		{ "1" + std::string(309, '0'), false },
		{ "1" + std::string(400, '0') + "e-100", true },
		{ "0." + std::string(400, '0') + "1e700", true },   // 1e299
		{ "[1,1e999]", false }, { "{\"a\":-1e400}", false },
	};
	for (const auto& Case : Cases)
	{
		EXPECT_EQ(Check16(Utf16(Case.Text)), Case.bValid) << Case.Text;
		int64 Offset = 0;
		EXPECT_EQ(Skip8(Case.Text, Offset), Case.bValid) << Case.Text;
	}
}

TEST(JsonValueCheckTest, NestingIsBoundedWithoutRecursion)
{
	const int32 Max = JsonValueCheck::MaxDepth;
	struct { std::string Text; bool bValid; } Cases[] = {
		{ Nested(Max, "[", "1", "]"), true },
		{ Nested(Max + 1, "[", "1", "]"), false },
		{ Nested(Max, "{\"a\":", "[]", "}"), false },   // the inner array is one level more
		{ Nested(Max - 1, "{\"a\":", "[]", "}"), true },
		{ Nested(Max, "[{\"k\":", "0", "}]"), false },
		{ Nested(Max / 2, "[{\"k\":", "0", "}]"), true },
		{ Nested(1000000, "[", "", "]"), false },       // deep enough to exhaust any recursive parser's stack
		{ "[" + Nested(Max - 1, "[", "", "]") + "," + Nested(Max - 1, "[", "", "]") + "]", true },
	};
	for (const auto& Case : Cases)
	{
		EXPECT_EQ(Check16(Utf16(Case.Text)), Case.bValid) << Case.Text.substr(0, 80);
		int64 Offset = 0;
		EXPECT_EQ(Skip8(Case.Text, Offset), Case.bValid) << Case.Text.substr(0, 80);
	}
	int64 Offset = 0;
	EXPECT_FALSE(Skip8(Nested(Max + 1, "[", "1", "]"), Offset));
	EXPECT_EQ(Offset, Max) << "at the bracket that nests too deep";
}

// The check sees the text as the payload writer writes it: up to its first NUL, raw UTF-16
// surrogates paired.
TEST(JsonValueCheckTest, Utf16TextEndsAtItsFirstNulAndPairsItsSurrogates)
{
	struct { std::u16string Text; bool bValid; } Cases[] = {
		{ std::u16string(u"42\0garbage", 10), true },
		{ std::u16string(u"[1] \0]", 6), true },
		{ std::u16string(u"\0 42", 4), false },
		{ std::u16string(u"\"ab\0cd\"", 7), false },
		{ std::u16string(u"[1\0]", 4), false },
		{ std::u16string(u"tr\0ue", 5), false },
		{ u"\"\U0001F600\"", true },
		{ u"\"x\xD800y\"", false },      // a high surrogate without its pair
		{ u"\"x\xDC00\"", false },       // a low surrogate alone
		{ u"\"\xDE00\xD83D\"", false },  // a pair in the wrong order
		{ u"\"\xDE00\xDE00\"", false },  // two low surrogates
		{ u"\"\xD83D", false },          // cut off by the end
		{ u"\xFEFF" u"42", false },      // a byte order mark is not whitespace
		{ u"\u00A042", false },          // nor is a no-break space
		{ u"\u0660", false },            // nor is a digit of another script a digit
	};
	for (const auto& Case : Cases)
	{
		std::string Shown;
		HostUtf::AppendUtf8(Case.Text, Shown);
		EXPECT_EQ(Check16(Case.Text), Case.bValid) << Shown;
	}
	EXPECT_FALSE(JsonValueCheck::IsSingleValue(nullptr, 4));
	EXPECT_FALSE(JsonValueCheck::IsSingleValue(u"42", 0));
	EXPECT_TRUE(JsonValueCheck::IsSingleValue(u"4299", 2)) << "only the units within Length";
}

// Where the skip stops: just past the value, at the fault, or at End when the bytes run out.
TEST(JsonValueCheckTest, SkipValueStopsAfterTheValueOrAtTheFault)
{
	struct { std::string Text; bool bValue; int64 Offset; } Cases[] = {
		{ "{\"a\":1} x", true, 7 },
		{ "  [1, 2]  ,", true, 8 },
		{ "\"a\\\"b\"rest", true, 6 },
		{ "42,", true, 2 },
		{ "-12.5e3}", true, 7 },
		{ "0123", true, 1 },                       // one value, "0"; what follows is the caller's
		{ "{\"E\":\"x\"", false, 8 },             // the bytes end inside the value
		{ "[1,2", false, 4 },
		{ "tru", false, 3 },
		{ "trux", false, 3 },
		{ "[1,2;", false, 4 },
		{ "1e999,", false, 0 },                    // a number out of range: at its first byte
		{ "[ -1e999]", false, 2 },
		{ ",", false, 0 },
		{ "", false, 0 },
		{ "\"\xC0\xAF\"", false, 1 },              // an overlong '/'
		{ "\"\xE0\x80\xAF\"", false, 2 },          // overlong in three bytes
		{ "\"\xF0\x80\x80\xAF\"", false, 2 },      // and in four
		{ "\"\xED\x9F\xBF\xF4\x8F\xBF\xBF\"", true, 9 },   // U+D7FF and U+10FFFF, the last ones before a gap
		{ "\"\xED\xA0\x80\"", false, 2 },          // an encoded surrogate
		{ "\"\xF4\x90\x80\x80\"", false, 2 },      // past U+10FFFF
		{ "\"\x80\"", false, 1 },                  // a continuation byte alone
		{ "\"\xFF\"", false, 1 },
		{ "\"\xE2\x82x\"", false, 3 },
		{ "\"\xE2\x82", false, 3 },
		{ "\"caf\xC3\xA9\"!", true, 7 },
	};
	for (const auto& Case : Cases)
	{
		int64 Offset = -2;
		EXPECT_EQ(Skip8(Case.Text, Offset), Case.bValue) << Case.Text;
		EXPECT_EQ(Offset, Case.Offset) << Case.Text;
	}
}

// A value read back from a file may be cut anywhere: every proper prefix fails at End, and the
// byte past End, which would complete it, is never read.
TEST(JsonValueCheckTest, SkipValueOfATruncatedValueStopsAtEnd)
{
	const std::string Event = "{\"EventName\":\"caf\xC3\xA9\",\"DateOffset\":\"+00:00:01.500\",\"Emoji\":\"\\uD83D\\uDE00\xF0\x9F\x98\x80\","
		"\"List\":[1.5e300,-0,true,false,null,{}],\"Nested\":{\"a\":[[]]}}";
	int64 Offset = 0;
	ASSERT_TRUE(Skip8(Event, Offset));
	EXPECT_EQ(Offset, int64(Event.size()));
	for (size_t Length = 0; Length < Event.size(); ++Length)
	{
		EXPECT_FALSE(Skip8(Event, Offset, Length)) << Length;
		EXPECT_EQ(Offset, int64(Length)) << Length;
	}
}

// Random texts from JSON-like pieces, checked against a well-kept parser: both entry points agree
// with it on every text (nesting stays far below the bound).
TEST(JsonValueCheckTest, AgreesWithAJsonParserOnRandomTexts)
{
	const char* Pieces[] = { "{", "}", "[", "]", ":", ",", "\"", "\\", "u", "D83D", "DE00", "00e9", "0", "1", "9", "-", "+",
		".", "e", "E", "true", "false", "null", " ", "\t", "\n", "\"a\"", "\"k\":", "e999", "e308", "1.8", "\x01", "\xC3\xA9",
		"\xED\xA0\x80", "\xE0\x80\xAF", "\x80", "\xF0\x9F\x98\x80", "/", "n", "x", "\"\\u", "[1,2]", "{\"a\":" };
	std::mt19937 Random(2024);
	int32 Valid = 0;
	constexpr int32 Rounds = 100000;
	for (int32 Round = 0; Round < Rounds; ++Round)
	{
		std::string Text;
		for (uint32 Count = 1 + Random() % 10; Count > 0; --Count)
		{
			Text += Pieces[Random() % std::size(Pieces)];
		}
		const bool bExpected = nlohmann::json::accept(Text);
		Valid += bExpected ? 1 : 0;
		int64 Offset = 0;
		const bool bSkipped = Skip8(Text, Offset) && Text.find_first_not_of(" \t\r\n", size_t(Offset)) == std::string::npos;
		ASSERT_EQ(bSkipped, bExpected) << Text;
		std::u16string Units;
		HostUtf::AppendUtf16(Text, Units);
		std::string Back;
		HostUtf::AppendUtf8(Units, Back);
		if (Back == Text)
		{
			ASSERT_EQ(Check16(Units), bExpected) << Text;
		}
	}
	EXPECT_GT(Valid, Rounds / 50) << "too few valid texts for the comparison to mean much";
}
