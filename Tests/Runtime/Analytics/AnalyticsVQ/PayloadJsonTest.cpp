#include "PayloadJson.h"

#include "LogCapture.h"
#include "LogRateLimit.h"
#include "TestClock.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <random>
#include <string>

namespace
{
	std::string Bytes(const TArray<uint8>& Buffer)
	{
		return std::string(reinterpret_cast<const char*>(Buffer.GetData()), size_t(Buffer.Num()));
	}

	std::string WriteString(std::u16string_view Text, int64 ExpectedBytes = 0)
	{
		TArray<uint8> Buffer;
		FPayloadWriter Writer(Buffer, 0, ExpectedBytes);
		Writer.String(Text.data(), int32(Text.size()));
		Writer.Trim();
		return Bytes(Buffer);
	}

	// What a JSON parser should read back: the UTF-8 of the text up to its first NUL.
	std::string ExpectedDecoding(std::u16string_view Text)
	{
		std::string Utf8;
		HostUtf::AppendUtf8(Text.substr(0, Text.find(u'\0')), Utf8);
		return Utf8;
	}
}

TEST(PayloadJsonTest, StringEscapes)
{
	struct { std::u16string Text; std::string Expected; } Cases[] = {
		{ u"", "\"\"" },
		{ u"a\tb", "\"a\\tb\"" },
		{ u"say \"hi\"", "\"say \\\"hi\\\"\"" },
		{ u"C:\\dir", "\"C:\\\\dir\"" },
		{ u"\b\n\f\r", "\"\\b\\n\\f\\r\"" },
		{ u"\u0001", "\"\\u0001\"" },
		{ u"\u001F", "\"\\u001f\"" },
		{ u"\u000B", "\"\\u000b\"" },
		{ u"caf\u00E9", "\"caf\xC3\xA9\"" },
		{ u"\u20AC", "\"\xE2\x82\xAC\"" },
		{ u"\U0001F600", "\"\xF0\x9F\x98\x80\"" },
		{ u"a/b\u007F", "\"a/b\x7F\"" },
		{ std::u16string(u"ab\0cd", 5), "\"ab\"" },
		{ std::u16string(u"\0x", 2), "\"\"" },
		{ u"x\xD800y", "\"x\xEF\xBF\xBDy\"" },         // a high surrogate without its pair
		{ u"x\xDC00", "\"x\xEF\xBF\xBD\"" },            // a low surrogate alone, at the end
		{ u"\xD83D", "\"\xEF\xBF\xBD\"" },              // a high surrogate cut off by the end
		// Longer than one 8-unit block: escapes and a NUL inside and at block edges.
		{ u"0123456\"89abcdef\\", "\"0123456\\\"89abcdef\\\\\"" },
		{ u"01234567\t", "\"01234567\\t\"" },
		{ std::u16string(u"0123456789abcdef\0tail", 21), "\"0123456789abcdef\"" },
		{ u"abcdefgh\u00E9ijklmnopq", "\"abcdefgh\xC3\xA9ijklmnopq\"" },
	};
	for (const auto& Case : Cases)
	{
		EXPECT_EQ(WriteString(Case.Text), Case.Expected) << Case.Expected;
		EXPECT_EQ(WriteString(Case.Text, 1000), Case.Expected) << "pre-grown, " << Case.Expected;
	}
}

// Random mixes of plain text, escapes, non-ASCII units and surrogates (paired and not), written
// into a buffer that must grow as it goes; a real JSON parser must read back the text itself.
TEST(PayloadJsonTest, RandomTextReadsBackThroughAJsonParser)
{
	const char16_t Pool[] = { u'a', u'Z', u' ', u'/', u'"', u'\\', 0x01, 0x09, 0x1F, 0x7F, 0x80, 0xE9, 0x7FF,
		0x800, 0x20AC, 0xFFFF, 0xD83D, 0xDE00, 0xDBFF, 0xDC00 };
	std::mt19937 Random(12345);
	for (int32 Round = 0; Round < 2000; ++Round)
	{
		std::u16string Text(size_t(Random() % 70), u'a');
		for (char16_t& Unit : Text)
		{
			Unit = (Random() % 3 == 0) ? Pool[Random() % std::size(Pool)] : char16_t(u'a' + Random() % 26);
		}
		if (Round % 10 == 0 && !Text.empty())
		{
			Text[Random() % Text.size()] = u'\0';
		}
		const std::string Json = WriteString(Text);
		nlohmann::json Parsed;
		ASSERT_NO_THROW(Parsed = nlohmann::json::parse(Json)) << Json;
		ASSERT_EQ(Parsed.get<std::string>(), ExpectedDecoding(Text)) << Json;
	}
}

TEST(PayloadJsonTest, AttributeText)
{
	struct { FAnalyticsEventAttribute Attribute; std::string Expected; } Cases[] = {
		{ FAnalyticsEventAttribute(TEXT("Mode"), TEXT("test")), ",\"Mode\":\"test\"" },
		{ FAnalyticsEventAttribute(TEXT("Hard"), true), ",\"Hard\":true" },
		{ FAnalyticsEventAttribute(TEXT("Count"), int32(-7)), ",\"Count\":-7" },
		{ FAnalyticsEventAttribute(TEXT("Empty"), TEXT("")), ",\"Empty\":\"\"" },
		// A fragment that is one JSON value is written verbatim, as UTF-8, up to a NUL; any
		// other one as a string.
		{ FAnalyticsEventAttribute::MakeJsonFragment(TEXT("Raw"), TEXT("")), ",\"Raw\":\"\"" },
		{ FAnalyticsEventAttribute::MakeJsonFragment(TEXT("Raw"), TEXT("{\"k\":\"\u00E9\"}")), ",\"Raw\":{\"k\":\"\xC3\xA9\"}" },
		{ FAnalyticsEventAttribute::MakeJsonFragment(TEXT("Raw"), FString(TEXT("[1]\0junk"), 8)), ",\"Raw\":[1]" },
		{ FAnalyticsEventAttribute::MakeJsonFragment(TEXT("Raw"), FString(TEXT("[1\0]"), 4)), ",\"Raw\":\"[1\"" },
		// Every kind but JsonFragment is quoted.
		{ FAnalyticsEventAttribute(TEXT("N"), TEXT("12"), EAnalyticsAttributeKind::Number), ",\"N\":\"12\"" },
		{ FAnalyticsEventAttribute(TEXT("B"), TEXT("true"), EAnalyticsAttributeKind::Boolean), ",\"B\":\"true\"" },
		{ FAnalyticsEventAttribute(TEXT("Z"), TEXT("null"), EAnalyticsAttributeKind::Null), ",\"Z\":\"null\"" },
		{ FAnalyticsEventAttribute(TEXT("Tab\tName"), TEXT("a\"b")), ",\"Tab\\tName\":\"a\\\"b\"" },
	};
	for (const auto& Case : Cases)
	{
		TArray<uint8> Buffer;
		Buffer.Append(reinterpret_cast<const uint8*>("{\"x\":0"), 6);
		FPayloadWriter Writer(Buffer, Buffer.Num(), 0);
		Writer.Attribute(Case.Attribute);
		Writer.Trim();
		EXPECT_EQ(Bytes(Buffer).substr(6), Case.Expected);
	}
}

// The writer starts at a given position (overwriting from there), grows the buffer ahead of
// itself and leaves the spare room to its owner until Trim.
TEST(PayloadJsonTest, WriterWritesFromItsStartAndTrimsToWhatItWrote)
{
	TArray<uint8> Buffer;
	Buffer.Append(reinterpret_cast<const uint8*>("AB]}"), 4);
	FPayloadWriter Writer(Buffer, 2, 0);
	Writer.Literal("[");
	Writer.String(std::u16string(300, u'\x01').c_str(), 300);
	Writer.Literal("]");
	const int32 Written = 2 + 1 + 2 + 300 * 6 + 1;
	EXPECT_EQ(Writer.Position(), Written);
	EXPECT_GE(Buffer.Num(), Written);
	Writer.Trim();
	const std::string Text = Bytes(Buffer);
	EXPECT_EQ(Text.size(), size_t(Written));
	EXPECT_EQ(Text.substr(0, 10), "AB[\"\\u0001");
	EXPECT_EQ(Text.substr(Text.size() - 8), "\\u0001\"]");
}

// Fragments of every kind in one object: the good ones come out byte for byte, the others as
// strings holding their text, and the object stays valid JSON with nothing forged into it.
TEST(PayloadJsonTest, FragmentsThatAreNotOneJsonValueAreWrittenAsStrings)
{
	struct { std::u16string Text; bool bValid; } Cases[] = {
		{ u"{\"a\":1}", true }, { u"[1,2]", true }, { u"-0.5e3", true }, { u"true", true }, { u"null", true },
		{ u"\"text\"", true }, { u" [ 1 ,\n2 ]\t", true }, { u"42", true }, { u"4.99", true },
		{ u"\"caf\u00E9 \U0001F600\"", true }, { std::u16string(u"7\0junk", 6), true },
		{ u"notjson", false }, { u"", false }, { u"NaN", false }, { u"1e999", false }, { u"-1e400", false },
		{ u"1,\"EventName\":\"Forged\"", false }, { u"{\"a\":1} x", false }, { u"[[1]", false }, { u"]", false },
		{ u"\"x\xD800\"", false }, { u"\"tab\there\"", false }, { u"\t", false },
	};
	TArray<uint8> Buffer;
	Buffer.Append(reinterpret_cast<const uint8*>("{\"x\":0"), 6);
	std::string Expected = "{\"x\":0";
	int32 Invalid = 0;
	{
		FPayloadWriter Writer(Buffer, Buffer.Num(), 0);
		for (size_t Index = 0; Index < std::size(Cases); ++Index)
		{
			const std::string Name = "F" + std::to_string(Index);
			Writer.Attribute(FAnalyticsEventAttribute::MakeJsonFragment(FString::FromUTF8(Name.c_str()), FString(Cases[Index].Text)));
			Expected += ",\"" + Name + "\":" + (Cases[Index].bValid ? ExpectedDecoding(Cases[Index].Text) : WriteString(Cases[Index].Text));
			Invalid += Cases[Index].bValid ? 0 : 1;
		}
		Writer.Literal("}");
		Writer.Trim();
		EXPECT_EQ(Writer.InvalidFragments(), Invalid);
	}
	const std::string Json = Bytes(Buffer);
	EXPECT_EQ(Json, Expected + "}");

	nlohmann::json Parsed;
	ASSERT_NO_THROW(Parsed = nlohmann::json::parse(Json)) << Json;
	EXPECT_EQ(Parsed.size(), std::size(Cases) + 1) << "one member per attribute, none forged";
	EXPECT_FALSE(Parsed.contains("EventName")) << Json;
	for (size_t Index = 0; Index < std::size(Cases); ++Index)
	{
		const nlohmann::json& Value = Parsed.at("F" + std::to_string(Index));
		const std::string Text = ExpectedDecoding(Cases[Index].Text);
		EXPECT_EQ(Value, Cases[Index].bValid ? nlohmann::json::parse(Text) : nlohmann::json(Text)) << Text;
	}
}

// One warning line names the attribute, never the value; then at most one a minute, telling how
// many were held back. Each line comes when its writer is done, with its text complete.
TEST(PayloadJsonTest, InvalidFragmentWarningsAreRateLimited)
{
	FHostTestClock Clock;
	ProcessLogLimit(ELogLimit::InvalidJsonFragment).Reset();
	FLogCapture Log;
	const auto Write = [](std::initializer_list<const TCHAR*> Names) {
		TArray<uint8> Buffer;
		FPayloadWriter Writer(Buffer, 0, 0);
		for (const TCHAR* Name : Names)
		{
			Writer.Attribute(FAnalyticsEventAttribute::MakeJsonFragment(Name, TEXT("user-4711")));
		}
	};
	const std::string First = "LogAnalytics: Warning: Ignoring an invalid JSON fragment value of attribute 'UserRef': it is not exactly one JSON value, so it is written as a string.";
	{
		TArray<uint8> Buffer;
		FPayloadWriter Writer(Buffer, 0, 0);
		Writer.Attribute(FAnalyticsEventAttribute::MakeJsonFragment(TEXT("UserRef"), TEXT("user-4711")));
		Writer.Attribute(FAnalyticsEventAttribute::MakeJsonFragment(TEXT("Other"), TEXT("also bad")));
		EXPECT_EQ(Log.Lines().Num(), 0) << "not while the writer writes";
	}
	ASSERT_EQ(Log.Lines().Num(), 1) << Log.Dump();
	EXPECT_EQ(Log.Lines()[0].Text().ToUTF8(), First);

	Clock.Advance(30.0);
	Write({ TEXT("A"), TEXT("B") });
	Clock.Advance(29.5);
	Write({ TEXT("C") });
	EXPECT_EQ(Log.Lines().Num(), 1) << Log.Dump();
	Clock.Advance(0.5);
	Write({ TEXT("Later") });
	ASSERT_EQ(Log.Lines().Num(), 2) << Log.Dump();
	EXPECT_EQ(Log.Lines()[1].Text().ToUTF8(), "LogAnalytics: Warning: Ignoring an invalid JSON fragment value of attribute 'Later': it is not exactly one JSON value, "
		"so it is written as a string (4 more such values since the last warning).");
	Write({ TEXT("D") });
	EXPECT_EQ(Log.Lines().Num(), 2);
	EXPECT_EQ(Log.Count(TEXT("user-4711")), 0) << "the value may hold an identifier";
}
