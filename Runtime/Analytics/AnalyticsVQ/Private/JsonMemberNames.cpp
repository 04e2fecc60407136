// The names of an object's members, compared with their escapes decoded: the check that one
// event object read back from a file names its event once.
#include "JsonValueCheck.h"

#include <cstring>

namespace
{
	const uint8* SkipBlanks(const uint8* At, const uint8* End)
	{
		while (At < End && (*At == ' ' || *At == '\t' || *At == '\n' || *At == '\r'))
		{
			++At;
		}
		return At;
	}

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

bool JsonValueCheck::NamesEachOnce(const uint8* Object, const uint8* ObjectEnd, const char* First, const char* Second)
{
	int32 Firsts = 0;
	int32 Seconds = 0;
	const uint8* At = SkipBlanks(Object + 1, ObjectEnd);
	while (At < ObjectEnd && *At == '"')
	{
		const uint8* NameEnd = nullptr;
		if (!SkipValue(At, ObjectEnd, NameEnd))
		{
			break;
		}
		Firsts += NameIs(At + 1, NameEnd - 1, First) ? 1 : 0;
		Seconds += NameIs(At + 1, NameEnd - 1, Second) ? 1 : 0;
		// Past the colon, the member's value and the comma, if any.
		const uint8* ValueEnd = nullptr;
		At = SkipBlanks(NameEnd, ObjectEnd);
		if (At >= ObjectEnd || *At != ':' || !SkipValue(At + 1, ObjectEnd, ValueEnd))
		{
			break;
		}
		At = SkipBlanks(ValueEnd, ObjectEnd);
		if (At >= ObjectEnd || *At != ',')
		{
			break;
		}
		At = SkipBlanks(At + 1, ObjectEnd);
	}
	return Firsts == 1 && Seconds == 1;
}
