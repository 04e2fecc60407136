#include "BadInputSupport.h"

namespace
{
	void AppendCodePoint(char32_t Code, std::string& Out)
	{
		if (Code < 0x80)
		{
			Out += char(Code);
		}
		else if (Code < 0x800)
		{
			Out += char(0xC0 | (Code >> 6));
			Out += char(0x80 | (Code & 0x3F));
		}
		else if (Code < 0x10000)
		{
			Out += char(0xE0 | (Code >> 12));
			Out += char(0x80 | ((Code >> 6) & 0x3F));
			Out += char(0x80 | (Code & 0x3F));
		}
		else
		{
			Out += char(0xF0 | (Code >> 18));
			Out += char(0x80 | ((Code >> 12) & 0x3F));
			Out += char(0x80 | ((Code >> 6) & 0x3F));
			Out += char(0x80 | (Code & 0x3F));
		}
	}

	bool IsHigh(char16_t Unit) { return Unit >= 0xD800 && Unit <= 0xDBFF; }
	bool IsLow(char16_t Unit) { return Unit >= 0xDC00 && Unit <= 0xDFFF; }
}

std::string ExpectedUtf8(const FString& Text, bool bCutAtNul)
{
	const std::u16string_view View = Text.View();
	std::string Out;
	for (size_t Index = 0; Index < View.size(); ++Index)
	{
		const char16_t Unit = View[Index];
		if (Unit == 0 && bCutAtNul)
		{
			break;
		}
		if (IsHigh(Unit) && Index + 1 < View.size() && IsLow(View[Index + 1]))
		{
			AppendCodePoint(0x10000 + ((char32_t(Unit) - 0xD800) << 10) + (char32_t(View[Index + 1]) - 0xDC00), Out);
			++Index;
		}
		else
		{
			AppendCodePoint(IsHigh(Unit) || IsLow(Unit) ? char32_t(0xFFFD) : char32_t(Unit), Out);
		}
	}
	return Out;
}

bool HasUnpairedSurrogate(const FString& Text)
{
	const std::u16string_view View = Text.View();
	for (size_t Index = 0; Index < View.size(); ++Index)
	{
		if (IsHigh(View[Index]) && Index + 1 < View.size() && IsLow(View[Index + 1]))
		{
			++Index;
		}
		else if (IsHigh(View[Index]) || IsLow(View[Index]))
		{
			return true;
		}
	}
	return false;
}

const std::vector<FHostileText>& HostileTexts()
{
	static const std::vector<FHostileText> Texts = {
		{ "CR LF and a header line", Units(u"a\r\nX-Injected: 1") },
		{ "lone CR, lone LF", Units(u"cr\rlf\nend") },
		{ "NUL inside", Units(std::u16string_view(u"before\0after", 12)) },
		{ "control characters", Units(u"\x01\x02\x1b[31m\x1f\x7f") },
		{ "tab and spaces", Units(u"a\tb c  d") },
		{ "URL syntax", Units(u"a&b=c?d#e/f%41+g") },
		{ "JSON syntax", Units(u"\"},{\"EventName\":\"x\\") },
		{ "unpaired high surrogate", Units(u"x\xD800y") },
		{ "unpaired low surrogate", Units(u"x\xDC00y") },
		{ "surrogates in the wrong order", Units(u"\xDC00\xD800") },
		{ "high surrogate at the end", Units(u"end\xDBFF") },
		{ "a pair outside the BMP and non-ASCII", Units(u"\xD83D\xDE00 \x00E9\x20AC\xFEFF") },
		{ "noncharacters", Units(u"\xFFFE\xFFFF") },
	};
	return Texts;
}

FString Repeated(TCHAR Unit, int32 Count, TCHAR Second)
{
	std::u16string Text;
	Text.reserve(size_t(Count) * (Second ? 2 : 1));
	for (int32 Index = 0; Index < Count; ++Index)
	{
		Text += Unit;
		if (Second)
		{
			Text += Second;
		}
	}
	return FString(std::move(Text));
}
