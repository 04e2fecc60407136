/*
 * Gives fuzz targets a scratch directory, checks on text, and a cursor over the input bytes.
 * Initialize silences the log and makes the directory up front; ScratchDir makes it on first use
 * otherwise and returns the same path from then on. Setup and write errors end in Fail, which
 * prints a message and aborts. The text checks keep no state between calls, while the reads of one
 * FFuzzReader share its offset.
 */
#include "FuzzSupport.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace
{
	std::string GScratchDir;

	void RemoveScratchDir()
	{
		std::error_code Error;
		std::filesystem::remove_all(GScratchDir, Error);
	}

	bool IsHighSurrogate(char16_t Unit) { return Unit >= 0xD800 && Unit <= 0xDBFF; }
	bool IsLowSurrogate(char16_t Unit) { return Unit >= 0xDC00 && Unit <= 0xDFFF; }
}

void FuzzSupport::Initialize()
{
	HostLog::SetStandardErrorEnabled(false);
	ScratchDir();
}

const std::string& FuzzSupport::ScratchDir()
{
	if (GScratchDir.empty())
	{
		char Template[] = "/tmp/vq-fuzz-XXXXXX";
		if (!mkdtemp(Template))
		{
			Fail("cannot make a scratch directory under /tmp");
		}
		GScratchDir = Template;
		// Exit handlers run in reverse order, so this one, registered after GScratchDir was
		// constructed, runs before the string is destroyed. The abort in Fail skips it.
		std::atexit(&RemoveScratchDir);
	}
	return GScratchDir;
}

void FuzzSupport::WriteFile(const std::string& Path, const uint8* Data, size_t Size)
{
	std::ofstream File(Path, std::ios::binary | std::ios::trunc);
	File.write(reinterpret_cast<const char*>(Data), std::streamsize(Size));
	File.close();
	// Checked after close, because buffered bytes may fail to reach the file only then.
	if (!File)
	{
		Fail("cannot write %s", Path.c_str());
	}
}

std::string FuzzSupport::ExpectedJsonText(std::u16string_view Units)
{
	std::u16string Clean;
	for (size_t Index = 0; Index < Units.size() && Units[Index] != 0; ++Index)
	{
		const char16_t Unit = Units[Index];
		if (IsHighSurrogate(Unit) && Index + 1 < Units.size() && IsLowSurrogate(Units[Index + 1]))
		{
			Clean.push_back(Unit);
			Clean.push_back(Units[++Index]);
		}
		else
		{
			Clean.push_back(IsHighSurrogate(Unit) || IsLowSurrogate(Unit) ? char16_t(0xFFFD) : Unit);
		}
	}
	return FString(std::move(Clean)).ToUTF8();
}

bool FuzzSupport::IsValidUtf8(std::string_view Bytes)
{
	size_t Index = 0;
	while (Index < Bytes.size())
	{
		const uint8 Lead = uint8(Bytes[Index]);
		const int32 Extra = Lead < 0x80 ? 0 : (Lead & 0xE0) == 0xC0 ? 1 : (Lead & 0xF0) == 0xE0 ? 2 : (Lead & 0xF8) == 0xF0 ? 3 : -1;
		// Rejects a sequence cut short: for the two bytes E2 82, Extra is 2 and 0 + 2 >= 2.
		if (Extra < 0 || Index + size_t(Extra) >= Bytes.size())
		{
			return false;
		}
		// The mask keeps the lead byte's payload bits: C2 A9 gives 0x02, then (0x02 << 6) | 0x29 =
		// 0xA9.
		uint32 Code = Extra == 0 ? Lead : Lead & (0x3F >> Extra);
		for (int32 Step = 1; Step <= Extra; ++Step)
		{
			const uint8 Next = uint8(Bytes[Index + size_t(Step)]);
			if ((Next & 0xC0) != 0x80)
			{
				return false;
			}
			Code = (Code << 6) | (Next & 0x3F);
		}
		// The smallest code point each length may encode, indexed by Extra; C0 80 decodes to 0,
		// below 0x80, and is refused as overlong.
		constexpr uint32 Minimum[] = { 0, 0x80, 0x800, 0x10000 };
		if (Code < Minimum[Extra] || Code > 0x10FFFF || (Code >= 0xD800 && Code <= 0xDFFF))
		{
			return false;
		}
		Index += size_t(Extra) + 1;
	}
	return true;
}

bool FuzzSupport::IsAgeText(const std::string& Text)
{
	constexpr char Shape[] = "+00:00:00.000";
	if (Text.size() != sizeof(Shape) - 1)
	{
		return false;
	}
	for (size_t Index = 0; Index < Text.size(); ++Index)
	{
		const bool bDigit = Text[Index] >= '0' && Text[Index] <= '9';
		// A '0' in Shape accepts any digit and ranges are not checked, so "+99:99:99.999" passes.
		if (Shape[Index] == '0' ? !bDigit : Text[Index] != Shape[Index])
		{
			return false;
		}
	}
	return true;
}

void FuzzSupport::Fail(const char* Format, ...)
{
	std::va_list Args;
	va_start(Args, Format);
	std::fputs("fuzz property broken: ", stderr);
	std::vfprintf(stderr, Format, Args);
	std::fputc('\n', stderr);
	va_end(Args);
	std::abort();
}

uint8 FFuzzReader::Byte()
{
	return Offset < Size ? Data[Offset++] : 0;
}

uint16 FFuzzReader::Uint16()
{
	// Read in its own statement because the operands of | have no fixed evaluation order; bytes 34
	// 12 must give 0x1234.
	const uint16 Low = Byte();
	return uint16(Low | (uint16(Byte()) << 8));
}

std::u16string FFuzzReader::Text16(size_t MaxUnits)
{
	const size_t Length = std::min<size_t>(Byte(), MaxUnits);
	std::u16string Text;
	// Stops early when the input runs out, so the text may be shorter than Length; a lone last
	// byte becomes a unit with a zero high byte.
	for (size_t Index = 0; Index < Length && !AtEnd(); ++Index)
	{
		Text.push_back(char16_t(Uint16()));
	}
	return Text;
}
