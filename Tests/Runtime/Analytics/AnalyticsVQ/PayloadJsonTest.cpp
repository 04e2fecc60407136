#include "PayloadJson.h"

#include "LogCapture.h"
#include "LogRateLimit.h"
#include "TestClock.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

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

namespace
{
	// The UTF-8 of one unit or surrogate pair at Text[Index], stepping Index past a pair.
	void AppendCodePoint(std::u16string_view Text, size_t& Index, std::string& Out)
	{
		char32_t Code = Text[Index];
		if (Code >= 0xD800 && Code <= 0xDBFF && Index + 1 < Text.size() && Text[Index + 1] >= 0xDC00 && Text[Index + 1] <= 0xDFFF)
		{
			Code = 0x10000 + ((Code - 0xD800) << 10) + (Text[++Index] - 0xDC00);
		}
		else if (Code >= 0xD800 && Code <= 0xDFFF)
		{
			Code = 0xFFFD;
		}
		if (Code < 0x80)
		{
			Out += char(Code);
			return;
		}
		const int32 Tail = Code < 0x800 ? 1 : Code < 0x10000 ? 2 : 3;
		Out += char((Tail == 1 ? 0xC0 : Tail == 2 ? 0xE0 : 0xF0) | (Code >> (6 * Tail)));
		for (int32 Shift = 6 * (Tail - 1); Shift >= 0; Shift -= 6)
		{
			Out += char(0x80 | ((Code >> Shift) & 0x3F));
		}
	}

	// What the writer must make of Text, one unit at a time: a JSON string, or (bFragment) the
	// bare UTF-8, both up to the first NUL.
	std::string ReferenceText(std::u16string_view Text, bool bFragment)
	{
		std::string Out = bFragment ? "" : "\"";
		for (size_t Index = 0; Index < Text.size() && Text[Index] != 0; ++Index)
		{
			const char16_t Unit = Text[Index];
			const char* const Short = Unit == '"' ? "\\\"" : Unit == '\\' ? "\\\\" : Unit == '\b' ? "\\b" : Unit == '\t' ? "\\t"
				: Unit == '\n' ? "\\n" : Unit == '\f' ? "\\f" : Unit == '\r' ? "\\r" : nullptr;
			if (!bFragment && Short)
			{
				Out += Short;
			}
			else if (!bFragment && Unit < 0x20)
			{
				char Escape[8];
				std::snprintf(Escape, sizeof(Escape), "\\u%04x", unsigned(Unit));
				Out += Escape;
			}
			else
			{
				AppendCodePoint(Text, Index, Out);
			}
		}
		return bFragment ? Out : Out + "\"";
	}

	// The writer's output for Text, read from a heap block of its exact size, so that a read past
	// its end is a fault under the address sanitizer.
	std::string WriteExact(std::u16string_view Text, bool bFragment)
	{
		const std::vector<char16_t> Units(Text.begin(), Text.end());
		TArray<uint8> Buffer;
		FPayloadWriter Writer(Buffer, 0, 0);
		if (bFragment)
		{
			Writer.Utf8(Units.data(), int32(Units.size()));
		}
		else
		{
			Writer.String(Units.data(), int32(Units.size()));
		}
		Writer.Trim();
		return Bytes(Buffer);
	}
}

// Texts of lengths around the block steps of the plain runs (4, 8 and 16 units, and two blocks),
// each with one unit that is not plain at every place: escapes, a unit the narrowing saturates
// (0x122 to 0xFF, 0x8022 to 0), non-ASCII units, a surrogate pair, unpaired surrogates, a NUL.
TEST(PayloadJsonTest, EveryUnitAtEveryPlaceAroundTheBlockSteps)
{
	const std::u16string Specials[] = { u"\"", u"\\", u"\x01", u"\n", u"\x1F", u"\x7F", u"\x80", u"\u00E9", u"\u0122", u"\u8022",
		u"\u20AC", u"\xFFFF", u"\U0001F600", u"\xD800", u"\xDC00", u"\xDBFFx", std::u16string(1, u'\0') };
	for (const size_t Length : { 1, 3, 4, 5, 7, 8, 9, 15, 16, 17, 24, 31, 32, 33 })
	{
		std::u16string Plain(Length, u'a');
		for (size_t Index = 0; Index < Length; ++Index)
		{
			Plain[Index] = char16_t(u'a' + Index % 26);
		}
		ASSERT_EQ(WriteExact(Plain, false), ReferenceText(Plain, false));
		ASSERT_EQ(WriteExact(Plain, true), ReferenceText(Plain, true));
		for (const std::u16string& Special : Specials)
		{
			for (size_t At = 0; At + Special.size() <= Length; ++At)
			{
				std::u16string Text = Plain;
				Text.replace(At, Special.size(), Special);
				for (const bool bFragment : { false, true })
				{
					ASSERT_EQ(WriteExact(Text, bFragment), ReferenceText(Text, bFragment))
						<< "length " << Length << ", unit " << std::hex << unsigned(Special[0]) << std::dec << " at " << At << (bFragment ? ", fragment" : "");
				}
			}
		}
	}
}

// An event's text is written in room made once for its estimate: names and values that outgrow
// their share (escapes, non-ASCII text, an invalid fragment written as a string), in any place,
// make room again, and the text is what the checked writers make of the same pieces.
TEST(PayloadJsonTest, EventTextGrowsPastItsEstimate)
{
	using FAttribute = FAnalyticsEventAttribute;
	const FString Wide(std::u16string(40, u'\u20AC'));
	const FString Escaped(std::u16string(40, u'"'));
	const TArray<FAttribute> Sets[] = {
		{ FAttribute(Wide, TEXT("v")), FAttribute(TEXT("n"), TEXT("plain")) },
		{ FAttribute(TEXT("n"), TEXT("plain")), FAttribute(TEXT("m"), Escaped) },
		{ FAttribute(TEXT("n"), Escaped), FAttribute(TEXT("m"), Wide), FAttribute(TEXT("Score"), int32(12)) },
		{ FAttribute::MakeJsonFragment(TEXT("Raw"), FString(u"\"" + std::u16string(Wide.View()) + u"\"")), FAttribute(TEXT("n"), TEXT("x")) },
		{ FAttribute::MakeJsonFragment(TEXT("Bad"), Escaped), FAttribute(TEXT("n"), TEXT("x")) },
		{ FAttribute(TEXT("\x01\x02\x03\x04\x05"), TEXT("\x06\x07")), FAttribute(TEXT("last"), Wide) },
	};
	for (const FString& Name : { FString(TEXT("Plain")), Escaped, Wide })
	{
		for (const TArray<FAttribute>& Attributes : Sets)
		{
			TArray<uint8> Expected;
			{
				FPayloadWriter Writer(Expected, 0, 0);
				Writer.Literal(",{\"EventName\":");
				Writer.String(Name);
				Writer.Literal(",\"DateOffset\":\"+00:00:00.000\"");
				for (const FAttribute& Attribute : Attributes)
				{
					Writer.Attribute(Attribute);
				}
				Writer.Literal("}]}");
				Writer.Trim();
			}
			// A fresh buffer: the writer reserves the estimate exactly, so a write past the room
			// made is a fault under the address sanitizer.
			TArray<uint8> Buffer;
			FPayloadWriter Writer(Buffer, 0, 0);
			Writer.EventParts(Name, &Attributes, PayloadJson::EstimateEventParts(Name, &Attributes));
			Writer.Trim();
			EXPECT_EQ(Bytes(Buffer), Bytes(Expected));
		}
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

// Every field of an age, against a plain printf of the same truncated fields: each millisecond of
// the first two minutes, each second of the day around the hour and minute steps, and ages at
// random within a day (in 100 ns ticks, so the truncation of the last digits counts too).
TEST(PayloadJsonTest, AgeTextMatchesItsFields)
{
	const auto Expected = [](int64 Ticks)
	{
		const int64 Millis = Ticks / 10000;
		char Text[48];
		std::snprintf(Text, sizeof(Text), "+%02d:%02d:%02d.%03d", int(Millis / 3600000), int(Millis / 60000 % 60), int(Millis / 1000 % 60), int(Millis % 1000));
		return std::string(Text);
	};
	const auto Written = [](int64 Ticks)
	{
		uint8 Out[13];
		PayloadJson::FormatAge(Ticks, Out);
		return std::string(reinterpret_cast<const char*>(Out), sizeof(Out));
	};
	std::vector<int64> Ages;
	for (int64 Millis = 0; Millis < 120000; ++Millis)
	{
		Ages.push_back(Millis * 10000 + Millis % 10000);
	}
	for (int64 Second = 0; Second < 86400; Second += 59)
	{
		Ages.push_back(Second * 10000000);
	}
	std::mt19937_64 Random(7);
	std::uniform_int_distribution<int64> WithinADay(0, 863999999999);
	for (int32 Index = 0; Index < 100000; ++Index)
	{
		Ages.push_back(WithinADay(Random));
	}
	int32 Wrong = 0;
	for (const int64 Ticks : Ages)
	{
		if (Written(Ticks) != Expected(Ticks) && ++Wrong <= 5)
		{
			ADD_FAILURE() << Ticks << ": " << Written(Ticks) << " against " << Expected(Ticks);
		}
	}
	EXPECT_EQ(Wrong, 0);
}
