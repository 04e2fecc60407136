// Member names compared with their escapes decoded: the count behind the check that one event
// object read back from a file names its event and its time once.
#include "JsonValueCheck.h"

#include <cstring>

namespace
{
	int32 HexDigit(uint8 Byte)
	{
		if (Byte >= '0' && Byte <= '9')
		{
			return Byte - '0';
		}
		const uint8 Lower = uint8(Byte | 0x20);
		return Lower >= 'a' && Lower <= 'f' ? Lower - 'a' + 10 : -1;
	}

	// The next character of a well-formed string body at At (escape decoded), At moved past it;
	// -1 for one that cannot be an ASCII character of a name.
	int32 NextCharacter(const uint8*& At)
	{
		if (*At != '\\')
		{
			const uint8 Byte = *At++;
			return Byte < 0x80 ? Byte : -1;
		}
		const uint8 Escape = At[1];
		At += 2;
		if (Escape != 'u')
		{
			static constexpr char From[] = "\"\\/bfnrt";
			static constexpr char To[] = "\"\\/\b\f\n\r\t";
			const char* Found = std::strchr(From, Escape);
			return Found ? To[Found - From] : -1;
		}
		int32 Code = 0;
		for (int32 Index = 0; Index < 4; ++Index)
		{
			Code = Code * 16 + HexDigit(*At++);
		}
		return Code < 0x80 ? Code : -1;
	}

	// True when the string body [At, BodyEnd) decodes to Key.
	bool NameIs(const uint8* At, const uint8* BodyEnd, const char* Key)
	{
		while (At < BodyEnd)
		{
			if (*Key == 0 || NextCharacter(At) != uint8(*Key++))
			{
				return false;
			}
		}
		return *Key == 0;
	}
}

void JsonValueCheck::Detail::FNameCount::Count(const uint8* Body, const uint8* BodyEnd)
{
	Firsts += NameIs(Body, BodyEnd, First) ? 1 : 0;
	Seconds += NameIs(Body, BodyEnd, Second) ? 1 : 0;
}
