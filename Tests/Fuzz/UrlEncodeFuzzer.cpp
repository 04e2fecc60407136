// Fuzz target: FGenericPlatformHttp::UrlEncode. The first byte picks how the rest becomes text:
// even, as UTF-8 bytes; odd, as little-endian UTF-16 units (unpaired surrogates included). The
// encoding may hold only unreserved characters and %XX with upper-case hex digits, and decoding it
// must give the UTF-8 form of the text back: the input bytes themselves when they were valid UTF-8.
#include "FuzzSupport.h"
#include "PlatformHttp.h"

namespace
{
	bool IsUnreserved(char16_t C)
	{
		return (C >= u'A' && C <= u'Z') || (C >= u'a' && C <= u'z') || (C >= u'0' && C <= u'9') || C == u'-' || C == u'.' || C == u'_' || C == u'~';
	}

	int32 HexValue(char16_t C)
	{
		if (C >= u'0' && C <= u'9')
		{
			return C - u'0';
		}
		return C >= u'A' && C <= u'F' ? C - u'A' + 10 : -1;
	}

	// The bytes that Encoded stands for; stops the run at anything an encoder must not write.
	std::string Decode(const FString& Encoded)
	{
		std::string Bytes;
		const std::u16string_view Units = Encoded.View();
		for (size_t Index = 0; Index < Units.size(); ++Index)
		{
			if (Units[Index] != u'%')
			{
				FUZZ_CHECK(IsUnreserved(Units[Index]), "unit %04x at %zu left unencoded", unsigned(Units[Index]), Index);
				Bytes.push_back(char(Units[Index]));
				continue;
			}
			FUZZ_CHECK(Index + 2 < Units.size(), "a %% at %zu without two digits", Index);
			const int32 High = HexValue(Units[Index + 1]);
			const int32 Low = HexValue(Units[Index + 2]);
			FUZZ_CHECK(High >= 0 && Low >= 0, "%%%c%c at %zu is not upper-case hex", char(Units[Index + 1]), char(Units[Index + 2]), Index);
			const char Byte = char(High * 16 + Low);
			FUZZ_CHECK(!IsUnreserved(char16_t(uint8(Byte))), "unreserved byte %02x encoded at %zu", unsigned(uint8(Byte)), Index);
			Bytes.push_back(Byte);
			Index += 2;
		}
		return Bytes;
	}
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
	FuzzSupport::Initialize();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8* Data, size_t Size)
{
	if (Size == 0)
	{
		return 0;
	}
	const bool bUtf16 = Data[0] & 1;
	const std::string_view Rest(reinterpret_cast<const char*>(Data + 1), Size - 1);
	FString Text;
	if (bUtf16)
	{
		std::u16string Units;
		for (size_t Index = 0; Index + 1 < Rest.size(); Index += 2)
		{
			Units.push_back(char16_t(uint8(Rest[Index]) | (uint8(Rest[Index + 1]) << 8)));
		}
		Text = FString(std::move(Units));
	}
	else
	{
		Text = FString::FromUTF8(Rest.data(), int32(Rest.size()));
	}

	const std::string Decoded = Decode(FGenericPlatformHttp::UrlEncode(Text));
	FUZZ_CHECK(Decoded == Text.ToUTF8(), "decoding gives %zu bytes, the text has %zu", Decoded.size(), Text.ToUTF8().size());
	if (!bUtf16 && FuzzSupport::IsValidUtf8(Rest))
	{
		FUZZ_CHECK(Decoded == Rest, "valid UTF-8 input of %zu bytes decodes to %zu other bytes", Rest.size(), Decoded.size());
	}
	return 0;
}
