/*
 * Encodes the units at which a plain run stops: one function turns a non-ASCII unit or surrogate
 * pair into UTF-8, the other looks up an ASCII unit's JSON escape in a table built at compile
 * time.
 */
#include "PayloadText.h"

#include <array>

namespace
{
	// For each ASCII unit: 0 when it is written as it is, 'u' for \u00xx, else the letter that
	// follows the backslash.
	constexpr std::array<uint8, 128> MakeEscapeTable()
	{
		std::array<uint8, 128> Table{};
		for (int32 Unit = 0; Unit < 0x20; ++Unit)
		{
			Table[Unit] = 'u';
		}
		Table[0x08] = 'b';
		Table[0x09] = 't';
		Table[0x0A] = 'n';
		Table[0x0C] = 'f';
		Table[0x0D] = 'r';
		Table['"'] = '"';
		Table['\\'] = '\\';
		return Table;
	}
	constexpr std::array<uint8, 128> EscapeTable = MakeEscapeTable();
	constexpr char HexDigits[] = "0123456789abcdef";
}

uint8* PayloadText::PutNonAscii(uint8* Out, const TCHAR*& Text, const TCHAR* TextEnd)
{
	char32_t Code = *Text++;
	if (Code < 0x800)
	{
		*Out++ = uint8(0xC0 | (Code >> 6));
		*Out++ = uint8(0x80 | (Code & 0x3F));
		return Out;
	}
	if (Code >= 0xD800 && Code <= 0xDFFF)
	{
		// Text is already past the first unit, so the bound check stops a high surrogate at the
		// end from reading beyond it.
		if (Code <= 0xDBFF && Text < TextEnd && *Text >= 0xDC00 && *Text <= 0xDFFF)
		{
			// D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
			Code = 0x10000 + ((Code - 0xD800) << 10) + (char32_t(*Text++) - 0xDC00);
			*Out++ = uint8(0xF0 | (Code >> 18));
			*Out++ = uint8(0x80 | ((Code >> 12) & 0x3F));
			*Out++ = uint8(0x80 | ((Code >> 6) & 0x3F));
			*Out++ = uint8(0x80 | (Code & 0x3F));
			return Out;
		}
		Code = 0xFFFD;
	}
	*Out++ = uint8(0xE0 | (Code >> 12));
	*Out++ = uint8(0x80 | ((Code >> 6) & 0x3F));
	*Out++ = uint8(0x80 | (Code & 0x3F));
	return Out;
}

uint8* PayloadText::PutEscape(uint8* Out, TCHAR Unit)
{
	// Unit must be below 0x80, as the index is unchecked.
	const uint8 Escape = EscapeTable[Unit];
	*Out++ = '\\';
	if (Escape != 'u')
	{
		*Out++ = Escape;
		return Out;
	}
	*Out++ = 'u';
	*Out++ = '0';
	*Out++ = '0';
	*Out++ = uint8(HexDigits[Unit >> 4]);
	*Out++ = uint8(HexDigits[Unit & 0xF]);
	return Out;
}
