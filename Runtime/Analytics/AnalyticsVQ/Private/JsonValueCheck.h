// Strict checks of JSON text: whether the UTF-16 text of a fragment attribute is exactly one JSON
// value, and where one value ends in UTF-8 bytes read back from a payload. Both follow RFC 8259
// (objects, arrays, strings, numbers, true, false, null) and are stricter where readers disagree:
// - arrays and objects nest at most MaxDepth deep;
// - a number whose magnitude rounds past the largest double (1e999, -1e400) is refused, as
//   readers take it for an infinity; one that rounds to zero (1e-999) is a number;
// - a string holds no raw control character (below 0x20), only the escapes \" \\ \/ \b \f \n \r
//   \t \uXXXX, and no unpaired surrogate, escaped or raw; UTF-8 must be well-formed (no overlong
//   form, no encoded surrogate, nothing past U+10FFFF).
// Nothing recurses, so no input can exhaust the stack; the common case allocates nothing.
//
// Threads: pure functions; no state.
#pragma once

#include "CoreTypes.h"

#include <cstring>

namespace JsonValueCheck
{
	// The deepest nesting accepted: 1 for [1] or {}, 2 for [[1]] or {"a":[]}.
	constexpr int32 MaxDepth = 64;

	namespace Detail
	{
		// True for the usual fragment: true, false, null or a short number without exponent
		// (too short to overflow), with nothing around it. False says nothing: the full scan
		// decides. Inline, as every fragment written comes here.
		inline bool IsPlainScalar(const TCHAR* Text, const TCHAR* End)
		{
			const auto IsDigit = [](TCHAR Unit) { return Unit >= '0' && Unit <= '9'; };
			const size_t Bytes = size_t(End - Text) * sizeof(TCHAR);
			if (*Text == 't' || *Text == 'f' || *Text == 'n')
			{
				return (Bytes == 8 && (std::memcmp(Text, u"true", 8) == 0 || std::memcmp(Text, u"null", 8) == 0))
					|| (Bytes == 10 && std::memcmp(Text, u"false", 10) == 0);
			}
			const TCHAR* At = Text + (*Text == '-' ? 1 : 0);
			if (End - Text > 24 || At == End || !IsDigit(*At) || (*At == '0' && At + 1 != End && IsDigit(At[1])))
			{
				return false;
			}
			while (At != End && IsDigit(*At))
			{
				++At;
			}
			if (At != End && *At == '.')
			{
				const TCHAR* const Fraction = ++At;
				while (At != End && IsDigit(*At))
				{
					++At;
				}
				return At != Fraction && At == End;
			}
			return At == End;
		}

		// The full check of Text[0, End) for IsSingleValue.
		bool IsSingleValueScan(const TCHAR* Text, const TCHAR* End);
	}

	// True when the UTF-16 text Text[0, Length), up to its first NUL (as the payload writer
	// writes it), is one JSON value with optional JSON whitespace (space, tab, LF, CR) around
	// it. False for a null Text, an empty or blank text and any other text.
	inline bool IsSingleValue(const TCHAR* Text, int32 Length)
	{
		return Text != nullptr && Length > 0
			&& (Detail::IsPlainScalar(Text, Text + Length) || Detail::IsSingleValueScan(Text, Text + Length));
	}

	// Skips the JSON whitespace at Begin and then the one JSON value there, in the UTF-8 bytes
	// [Begin, End). True with OutEnd just past the value (whitespace after it is not skipped).
	// False when no well-formed value starts there, OutEnd then at the byte where the value
	// stops being well-formed: End when the bytes end inside the value, the number's first
	// byte for a number out of a double's range, the bracket that nests too deep. Reads
	// nothing at or past End.
	bool SkipValue(const uint8* Begin, const uint8* End, const uint8*& OutEnd);

	namespace Detail
	{
		// How many member names, escapes decoded (an escaped letter counts as the letter),
		// equal each of the ASCII names First and Second.
		struct FNameCount
		{
			const char* First;
			const char* Second;
			int32 Firsts = 0;
			int32 Seconds = 0;

			// Counts the name whose string body (between its quotes, well-formed) is [Body, BodyEnd).
			void Count(const uint8* Body, const uint8* BodyEnd);
		};
	}

	// SkipValue for a value that must be an object, in the same single pass: true only when it
	// is one and each of the ASCII names First and Second names exactly one of its members
	// (escapes decoded; nested objects are not looked into), as readers that meet a name twice
	// keep one or the other.
	bool SkipObjectNamingOnce(const uint8* Begin, const uint8* End, const char* First, const char* Second, const uint8*& OutEnd);
}
