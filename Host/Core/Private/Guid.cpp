/*
 * Converts GUIDs between four 32-bit words and text, and has the platform layer make new ones.
 * Parse strips one optional pair of braces or parentheses, then picks the plain or the hyphenated
 * reader by length alone; both end in ParseDigits, which fills the words. AppendString goes the
 * other way, with AppendHex writing each word or half word at a fixed width. Each form it writes
 * can be read back by Parse.
 */
#include "Guid.h"

namespace
{
	constexpr int32 HexDigits = 32;
	constexpr int32 HyphenatedLength = 36;
	// Positions of the hyphens in the 8-4-4-4-12 form.
	constexpr int32 HyphenPositions[] = { 8, 13, 18, 23 };

	// Gives 0 to 15, or -1 for anything but an ASCII hex digit, so the caller need only test the
	// sign.
	int32 HexValue(TCHAR C)
	{
		if (C >= u'0' && C <= u'9')
		{
			return C - u'0';
		}
		if (C >= u'a' && C <= u'f')
		{
			return C - u'a' + 10;
		}
		if (C >= u'A' && C <= u'F')
		{
			return C - u'A' + 10;
		}
		return -1;
	}

	// Reads 32 hex digits into the four words; false on any other character.
	bool ParseDigits(std::u16string_view Digits, FGuid& Out)
	{
		uint32 Words[4] = {};
		for (int32 Index = 0; Index < HexDigits; ++Index)
		{
			const int32 Value = HexValue(Digits[size_t(Index)]);
			if (Value < 0)
			{
				return false;
			}
			// Eight digits go to each word, the first one ending up highest: "0000001F" gives 1,
			// then 1 * 16 + 15 = 31.
			Words[Index / 8] = (Words[Index / 8] << 4) | uint32(Value);
		}
		Out = FGuid(Words[0], Words[1], Words[2], Words[3]);
		return true;
	}

	// Reads the 8-4-4-4-12 form: hyphens exactly where AppendString writes them.
	bool ParseHyphenated(std::u16string_view Text, FGuid& Out)
	{
		std::u16string Digits;
		Digits.reserve(HexDigits);
		size_t NextHyphen = 0;
		for (size_t Index = 0; Index < Text.size(); ++Index)
		{
			// The test against 4 keeps the table from being read past its end once the last hyphen
			// is behind.
			const bool bHyphenHere = NextHyphen < 4 && Index == size_t(HyphenPositions[NextHyphen]);
			// Rejects a missing hyphen and a stray one alike. From the 36 units Parse lets
			// through, exactly 32 are then left, which ParseDigits needs because it does not check
			// the length.
			if (bHyphenHere != (Text[Index] == u'-'))
			{
				return false;
			}
			if (bHyphenHere)
			{
				++NextHyphen;
				continue;
			}
			Digits.push_back(Text[Index]);
		}
		return ParseDigits(Digits, Out);
	}

	void AppendHex(FString& Out, uint32 Value, int32 Width, bool bLower)
	{
		static constexpr char16_t Upper[] = u"0123456789ABCDEF";
		static constexpr char16_t Lower[] = u"0123456789abcdef";
		const char16_t* Table = bLower ? Lower : Upper;
		// Highest digit first, leading zeros kept: a Width of 4 shifts by 12, 8, 4 and 0, so 0x1F
		// is written as 001F.
		for (int32 Shift = (Width - 1) * 4; Shift >= 0; Shift -= 4)
		{
			Out.AppendChar(Table[(Value >> Shift) & 0xF]);
		}
	}

	// B and C are each split into halves; the last group of twelve is the low half of C followed
	// directly by D.
	void AppendHyphenated(FString& Out, const FGuid& Guid, bool bLower)
	{
		AppendHex(Out, Guid.A, 8, bLower);
		Out.AppendChar(u'-');
		AppendHex(Out, Guid.B >> 16, 4, bLower);
		Out.AppendChar(u'-');
		AppendHex(Out, Guid.B & 0xFFFF, 4, bLower);
		Out.AppendChar(u'-');
		AppendHex(Out, Guid.C >> 16, 4, bLower);
		Out.AppendChar(u'-');
		AppendHex(Out, Guid.C & 0xFFFF, 4, bLower);
		AppendHex(Out, Guid.D, 8, bLower);
	}
}

FGuid FGuid::NewGuid()
{
	FGuid Result;
	FUnixPlatformMisc::CreateGuid(Result);
	return Result;
}

bool FGuid::Parse(const FString& Text, FGuid& Out)
{
	std::u16string_view View = Text.View();
	// The size is tested first, so front() and back() are not called on an empty view.
	const bool bBraces = View.size() == HyphenatedLength + 2 && View.front() == u'{' && View.back() == u'}';
	const bool bParentheses = View.size() == HyphenatedLength + 2 && View.front() == u'(' && View.back() == u')';
	if (bBraces || bParentheses)
	{
		View = View.substr(1, HyphenatedLength);
	}

	bool bParsed = false;
	if (View.size() == HexDigits)
	{
		bParsed = ParseDigits(View, Out);
	}
	else if (View.size() == HyphenatedLength)
	{
		bParsed = ParseHyphenated(View, Out);
	}
	if (!bParsed)
	{
		// A failed parse overwrites whatever Out held before.
		Out.Invalidate();
	}
	return bParsed;
}

void FGuid::AppendString(FString& Out, EGuidFormats Format) const
{
	switch (Format)
	{
	case EGuidFormats::DigitsLower:
		for (uint32 Word : { A, B, C, D })
		{
			AppendHex(Out, Word, 8, true);
		}
		break;
	case EGuidFormats::DigitsWithHyphens:
		AppendHyphenated(Out, *this, false);
		break;
	case EGuidFormats::DigitsWithHyphensLower:
		AppendHyphenated(Out, *this, true);
		break;
	case EGuidFormats::DigitsWithHyphensInBraces:
		Out.AppendChar(u'{');
		AppendHyphenated(Out, *this, false);
		Out.AppendChar(u'}');
		break;
	case EGuidFormats::DigitsWithHyphensInParentheses:
		Out.AppendChar(u'(');
		AppendHyphenated(Out, *this, false);
		Out.AppendChar(u')');
		break;
	case EGuidFormats::Digits:
	default:
		for (uint32 Word : { A, B, C, D })
		{
			AppendHex(Out, Word, 8, false);
		}
		break;
	}
}

FString FGuid::ToString(EGuidFormats Format) const
{
	FString Result;
	// Room for the longest form: 36 units and two brackets.
	Result.Reserve(HyphenatedLength + 2);
	AppendString(Result, Format);
	return Result;
}
