/*
 * Converts between UTF-16 and UTF-8, putting U+FFFD in place of malformed input instead of
 * failing. AppendUtf8 joins surrogate pairs before encoding them. WriteUtf16 is the decoder and
 * writes into room the caller provides; AppendUtf16 gives it the end of a string, enlarged for the
 * longest result and then cut to what was written.
 */
#include "HostString.h"
#include "HostUtfWrite.h"

namespace
{
	constexpr char32_t Replacement = 0xFFFD;

	void PutUtf8(char32_t Code, std::string& Out)
	{
		if (Code < 0x80)
		{
			Out.push_back(char(Code));
		}
		else if (Code < 0x800)
		{
			Out.push_back(char(0xC0 | (Code >> 6)));
			Out.push_back(char(0x80 | (Code & 0x3F)));
		}
		else if (Code < 0x10000)
		{
			// Four, six and six bits: U+20AC gives E2 82 AC.
			Out.push_back(char(0xE0 | (Code >> 12)));
			Out.push_back(char(0x80 | ((Code >> 6) & 0x3F)));
			Out.push_back(char(0x80 | (Code & 0x3F)));
		}
		else
		{
			Out.push_back(char(0xF0 | (Code >> 18)));
			Out.push_back(char(0x80 | ((Code >> 12) & 0x3F)));
			Out.push_back(char(0x80 | ((Code >> 6) & 0x3F)));
			Out.push_back(char(0x80 | (Code & 0x3F)));
		}
	}

	TCHAR* PutUtf16(char32_t Code, TCHAR* Out)
	{
		if (Code < 0x10000)
		{
			*Out++ = TCHAR(Code);
			return Out;
		}
		// The 20 bits left are split into halves of ten: U+1F600 leaves 0xF600, which gives D83D
		// DE00.
		Code -= 0x10000;
		*Out++ = TCHAR(0xD800 + (Code >> 10));
		*Out++ = TCHAR(0xDC00 + (Code & 0x3FF));
		return Out;
	}

	bool IsContinuation(unsigned char Byte) { return (Byte & 0xC0) == 0x80; }
}

void HostUtf::AppendUtf8(std::u16string_view Units, std::string& Out)
{
	const size_t Count = Units.size();
	for (size_t Index = 0; Index < Count; ++Index)
	{
		const char16_t Unit = Units[Index];
		if (Unit < 0x80)
		{
			Out.push_back(char(Unit));
			continue;
		}
		// The bound is tested before the next unit is read, so a high surrogate at the very end
		// counts as unpaired.
		if (Unit >= 0xD800 && Unit <= 0xDBFF && Index + 1 < Count && Units[Index + 1] >= 0xDC00 && Units[Index + 1] <= 0xDFFF)
		{
			PutUtf8(0x10000 + ((char32_t(Unit) - 0xD800) << 10) + (char32_t(Units[Index + 1]) - 0xDC00), Out);
			++Index;
			continue;
		}
		// A surrogate that gets here has no partner and cannot be encoded in UTF-8.
		PutUtf8((Unit >= 0xD800 && Unit <= 0xDFFF) ? Replacement : char32_t(Unit), Out);
	}
}

void HostUtf::AppendUtf16(std::string_view Bytes, std::u16string& Out)
{
	const size_t OldSize = Out.size();
	// No byte sequence yields more units than it has bytes, so this is enough room.
	Out.resize(OldSize + Bytes.size());
	Out.resize(OldSize + WriteUtf16(Bytes, Out.data() + OldSize));
}

// Out must have room for Bytes.size() units. No NUL is written; the number of units is returned.
size_t HostUtf::WriteUtf16(std::string_view Bytes, TCHAR* Out)
{
	TCHAR* const Start = Out;
	const size_t Count = Bytes.size();
	size_t Index = 0;
	while (Index < Count)
	{
		const unsigned char Lead = static_cast<unsigned char>(Bytes[Index]);
		int Extra = 0;
		char32_t Code = 0;
		// The smallest code that needs this many bytes: C0 80 decodes to 0, below 0x80, and is
		// therefore replaced.
		char32_t Minimum = 0;
		if (Lead < 0x80) { Code = Lead; }
		else if ((Lead & 0xE0) == 0xC0) { Extra = 1; Code = Lead & 0x1F; Minimum = 0x80; }
		else if ((Lead & 0xF0) == 0xE0) { Extra = 2; Code = Lead & 0x0F; Minimum = 0x800; }
		else if ((Lead & 0xF8) == 0xF0) { Extra = 3; Code = Lead & 0x07; Minimum = 0x10000; }
		else
		{
			// A continuation byte with no lead, or a byte from F8 up, is replaced by itself and
			// reading resumes at the next byte.
			Out = PutUtf16(Replacement, Out);
			++Index;
			continue;
		}
		size_t Taken = 1;
		bool bValid = true;
		for (int Step = 0; Step < Extra; ++Step)
		{
			// The byte that breaks the sequence is not consumed but read next as a lead: E2 82 41
			// gives U+FFFD and then 'A'.
			if (Index + Taken >= Count || !IsContinuation(static_cast<unsigned char>(Bytes[Index + Taken])))
			{
				bValid = false;
				break;
			}
			Code = (Code << 6) | (static_cast<unsigned char>(Bytes[Index + Taken]) & 0x3F);
			++Taken;
		}
		// Overlong forms, surrogate code points and values past U+10FFFF are malformed too.
		const bool bMalformed = !bValid || Code < Minimum || Code > 0x10FFFF || (Code >= 0xD800 && Code <= 0xDFFF);
		Out = PutUtf16(bMalformed ? Replacement : Code, Out);
		Index += Taken;
	}
	return size_t(Out - Start);
}
