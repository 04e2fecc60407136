#include "JsonValueCheck.h"

#include <algorithm>
#include <charconv>
#include <string>
#include <system_error>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace
{
	// Decimal exponents are summed saturating at this bound, far past the length of any text,
	// so a long run of digits still outweighs a saturated exponent of the other sign.
	constexpr int64 ExponentBound = int64(1) << 50;
	// A number whose leading digit stands for 10^308 may or may not round past the largest
	// double (about 1.8e308); below that it never does, above that it always does.
	constexpr int64 LargestDoubleExponent = 308;

	template <typename CharT>
	bool IsDigit(CharT Unit)
	{
		return Unit >= '0' && Unit <= '9';
	}

	// Whether the number text [Start, Stop), whose leading nonzero digit stands for 10^Magnitude,
	// converts to a finite double. Out of line, and given no scanner, as it is rarely needed.
	template <typename CharT>
	__attribute__((noinline)) bool FitsDouble(const CharT* Start, const CharT* Stop, int64 Magnitude)
	{
		if (Magnitude != LargestDoubleExponent)
		{
			return Magnitude < LargestDoubleExponent;
		}
		const std::string Text(Start, Stop);
		double Value = 0.0;
		return std::from_chars(Text.data(), Text.data() + Text.size(), Value).ec == std::errc();
	}

	// A scan over units of CharT: char16_t for UTF-16 text, uint8 for UTF-8 bytes. Every
	// function checks End before it reads and leaves Cursor where it stopped, at the fault when
	// it fails (End when the text ran out first).
	template <typename CharT>
	struct TScanner
	{
		const CharT* Cursor;
		const CharT* const End;
		// When set, the names of the outermost object's members are counted into it.
		JsonValueCheck::Detail::FNameCount* Names = nullptr;

		bool At(char Expected) const { return Cursor != End && *Cursor == CharT(Expected); }
		// Steps over Expected when it comes next.
		bool Take(char Expected)
		{
			if (!At(Expected))
			{
				return false;
			}
			++Cursor;
			return true;
		}

		void SkipWhitespace()
		{
			while (Cursor != End && (*Cursor == ' ' || *Cursor == '\n' || *Cursor == '\r' || *Cursor == '\t'))
			{
				++Cursor;
			}
		}

		bool Literal(const char* Word)
		{
			for (; *Word; ++Word, ++Cursor)
			{
				if (Cursor == End || *Cursor != CharT(*Word))
				{
					return false;
				}
			}
			return true;
		}

		int64 SkipDigits()
		{
			const CharT* const Start = Cursor;
			while (Cursor != End && IsDigit(*Cursor))
			{
				++Cursor;
			}
			return Cursor - Start;
		}

		// The digits before any exponent, the sign read: the integer digits (0 for a lone
		// zero, which no digit may follow: the caller's check of what comes next refuses one),
		// the zeros that lead the fraction, and whether any digit is not zero.
		bool Mantissa(int64& OutIntegerDigits, int64& OutFractionZeros, bool& bOutNonZero)
		{
			if (Cursor == End || !IsDigit(*Cursor))
			{
				return false;
			}
			OutIntegerDigits = Take('0') ? 0 : SkipDigits();
			bOutNonZero = OutIntegerDigits > 0;
			if (Take('.'))
			{
				const CharT* const FractionStart = Cursor;
				while (At('0'))
				{
					++Cursor;
				}
				OutFractionZeros = Cursor - FractionStart;
				const int64 Significant = SkipDigits();
				bOutNonZero = bOutNonZero || Significant > 0;
				return OutFractionZeros + Significant > 0;
			}
			return true;
		}

		// The exponent's value after its 'e', saturated at ExponentBound either way.
		bool ExponentValue(int64& OutExponent)
		{
			const bool bNegative = Take('-');
			if (!bNegative)
			{
				Take('+');
			}
			if (Cursor == End || !IsDigit(*Cursor))
			{
				return false;
			}
			for (; Cursor != End && IsDigit(*Cursor); ++Cursor)
			{
				OutExponent = std::min(OutExponent * 10 + int64(*Cursor - '0'), ExponentBound);
			}
			OutExponent = bNegative ? -OutExponent : OutExponent;
			return true;
		}

		bool Number()
		{
			const CharT* const Start = Cursor;
			Take('-');
			int64 IntegerDigits = 0;
			int64 FractionZeros = 0;
			bool bNonZero = false;
			int64 Exponent = 0;
			if (!Mantissa(IntegerDigits, FractionZeros, bNonZero))
			{
				return false;
			}
			if (Take('e') || Take('E'))
			{
				if (!ExponentValue(Exponent))
				{
					return false;
				}
			}
			else if (IntegerDigits <= LargestDoubleExponent)
			{
				// The usual number: too short to overflow.
				return true;
			}
			const int64 Leading = IntegerDigits > 0 ? IntegerDigits - 1 : -(FractionZeros + 1);
			if (bNonZero && !FitsDouble(Start, Cursor, Leading + Exponent))
			{
				Cursor = Start;
				return false;
			}
			return true;
		}

		bool Hex4(uint32& Code)
		{
			Code = 0;
			for (int32 Index = 0; Index < 4; ++Index, ++Cursor)
			{
				if (Cursor == End)
				{
					return false;
				}
				const uint32 Unit = uint32(*Cursor);
				const uint32 Lower = Unit | 0x20;
				if (!(Unit >= '0' && Unit <= '9') && !(Lower >= 'a' && Lower <= 'f'))
				{
					return false;
				}
				Code = Code * 16 + (Unit <= '9' ? Unit - '0' : Lower - 'a' + 10);
			}
			return true;
		}

		// At the backslash of an escape.
		bool Escape()
		{
			++Cursor;
			if (Cursor == End)
			{
				return false;
			}
			switch (uint32(*Cursor))
			{
			case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
				++Cursor;
				return true;
			case 'u':
				++Cursor;
				break;
			default:
				return false;
			}
			uint32 Code = 0;
			if (!Hex4(Code) || (Code >= 0xDC00 && Code <= 0xDFFF))
			{
				return false;
			}
			if (Code < 0xD800 || Code > 0xDBFF)
			{
				return true;
			}
			// A high surrogate stands only as the first half of an escaped pair.
			return Literal("\\u") && Hex4(Code) && Code >= 0xDC00 && Code <= 0xDFFF;
		}

		// At a unit from 0x80 up; steps over the character it starts.
		bool NonAscii();

		// Past the whole 16-byte blocks of plain bytes at At (UTF-8 only); the units after it
		// are for the caller's loop.
		const CharT* PlainRunEnd(const CharT* At) const
		{
#if defined(__SSE2__)
			if constexpr (std::is_same_v<CharT, uint8>)
			{
				// Signed bytes: those from 0x80 up read as negative, so one compare finds them
				// together with the control characters.
				const __m128i Space = _mm_set1_epi8(0x20);
				const __m128i Quote = _mm_set1_epi8('"');
				const __m128i Backslash = _mm_set1_epi8('\\');
				while (End - At >= 16)
				{
					const __m128i Bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(At));
					const __m128i Stop = _mm_or_si128(_mm_cmplt_epi8(Bytes, Space),
						_mm_or_si128(_mm_cmpeq_epi8(Bytes, Quote), _mm_cmpeq_epi8(Bytes, Backslash)));
					const uint32 Mask = uint32(_mm_movemask_epi8(Stop));
					if (Mask != 0)
					{
						return At + __builtin_ctz(Mask);
					}
					At += 16;
				}
			}
#endif
			return At;
		}

		// At the opening quote.
		bool String()
		{
			++Cursor;
			for (;;)
			{
				// Runs of plain units through a local pointer, which stays in a register.
				const CharT* At = PlainRunEnd(Cursor);
				while (At != End && *At >= 0x20 && *At < 0x80 && *At != '"' && *At != '\\')
				{
					++At;
				}
				Cursor = At;
				if (Cursor == End || *Cursor < 0x20)
				{
					return false;
				}
				if (*Cursor == '"')
				{
					++Cursor;
					return true;
				}
				if (*Cursor == '\\' ? !Escape() : !NonAscii())
				{
					return false;
				}
			}
		}

		// An object's member name and its colon, from before the name's leading whitespace;
		// bOutermost for a member of the outermost object.
		bool Key(bool bOutermost)
		{
			SkipWhitespace();
			const CharT* const Name = Cursor;
			if (!At('"') || !String())
			{
				return false;
			}
			if constexpr (std::is_same_v<CharT, uint8>)
			{
				if (Names && bOutermost)
				{
					Names->Count(Name + 1, Cursor - 1);
				}
			}
			SkipWhitespace();
			return Take(':');
		}

		bool Scalar()
		{
			switch (uint32(*Cursor))
			{
			case '"': return String();
			case 't': return Literal("true");
			case 'f': return Literal("false");
			case 'n': return Literal("null");
			default: return (*Cursor == '-' || IsDigit(*Cursor)) && Number();
			}
		}

		// Whitespace and then one value. The open containers are a stack of bits, one per
		// level, set for an object: no recursion.
		bool Value()
		{
			uint64 Objects = 0;
			int32 Depth = 0;
			for (;;)
			{
				SkipWhitespace();
				if (Cursor == End)
				{
					return false;
				}
				const CharT First = *Cursor;
				if (First == '[' || First == '{')
				{
					if (Depth == JsonValueCheck::MaxDepth)
					{
						return false;
					}
					++Cursor;
					const bool bObject = First == '{';
					Objects = bObject ? Objects | (uint64(1) << Depth) : Objects & ~(uint64(1) << Depth);
					++Depth;
					SkipWhitespace();
					if (!Take(bObject ? '}' : ']'))
					{
						if (bObject && !Key(Depth == 1))
						{
							return false;
						}
						continue;
					}
					--Depth;
				}
				else if (!Scalar())
				{
					return false;
				}
				if (!CloseAfterValue(Objects, Depth))
				{
					return false;
				}
				if (Depth == 0)
				{
					return true;
				}
			}
		}

		// After a value: closes the containers that end here, down to the one that goes on with
		// a comma (its next key read for an object) or to the top.
		bool CloseAfterValue(uint64 Objects, int32& Depth)
		{
			while (Depth > 0)
			{
				SkipWhitespace();
				const bool bObject = (Objects >> (Depth - 1)) & 1;
				if (Take(bObject ? '}' : ']'))
				{
					--Depth;
					continue;
				}
				return Take(',') && (!bObject || Key(Depth == 1));
			}
			return true;
		}
	};

	template <>
	bool TScanner<char16_t>::NonAscii()
	{
		const char16_t Unit = *Cursor++;
		if (Unit < 0xD800 || Unit > 0xDFFF)
		{
			return true;
		}
		if (Unit > 0xDBFF || Cursor == End || *Cursor < 0xDC00 || *Cursor > 0xDFFF)
		{
			return false;
		}
		++Cursor;
		return true;
	}

	template <>
	bool TScanner<uint8>::NonAscii()
	{
		// The second byte's range rules out overlong forms, surrogates and code points past
		// U+10FFFF; any further bytes are plain continuations.
		const uint8 Lead = *Cursor;
		const int32 Trailing = Lead >= 0xC2 && Lead <= 0xDF ? 1 : Lead >= 0xE0 && Lead <= 0xEF ? 2 : Lead >= 0xF0 && Lead <= 0xF4 ? 3 : 0;
		if (Trailing == 0)
		{
			return false;
		}
		const uint8 Low = Lead == 0xE0 ? 0xA0 : Lead == 0xF0 ? 0x90 : 0x80;
		const uint8 High = Lead == 0xED ? 0x9F : Lead == 0xF4 ? 0x8F : 0xBF;
		++Cursor;
		for (int32 Index = 0; Index < Trailing; ++Index, ++Cursor)
		{
			if (Cursor == End || *Cursor < (Index == 0 ? Low : 0x80) || *Cursor > (Index == 0 ? High : 0xBF))
			{
				return false;
			}
		}
		return true;
	}
}

bool JsonValueCheck::Detail::IsSingleValueScan(const TCHAR* Text, const TCHAR* End)
{
	TScanner<char16_t> Scanner{ Text, End };
	const bool bValue = Scanner.Value();
	Scanner.SkipWhitespace();
	return bValue && (Scanner.Cursor == Scanner.End || *Scanner.Cursor == 0);
}

bool JsonValueCheck::SkipValue(const uint8* Begin, const uint8* End, const uint8*& OutEnd)
{
	TScanner<uint8> Scanner{ Begin, Begin != nullptr && End > Begin ? End : Begin };
	const bool bValue = Scanner.Value();
	OutEnd = Scanner.Cursor;
	return bValue;
}

bool JsonValueCheck::SkipObjectNamingOnce(const uint8* Begin, const uint8* End, const char* First, const char* Second, const uint8*& OutEnd)
{
	Detail::FNameCount Names{ First, Second };
	TScanner<uint8> Scanner{ Begin, Begin != nullptr && End > Begin ? End : Begin, &Names };
	Scanner.SkipWhitespace();
	const bool bObject = Scanner.At('{');
	const bool bValue = Scanner.Value();
	OutEnd = Scanner.Cursor;
	return bValue && bObject && Names.Firsts == 1 && Names.Seconds == 1;
}
