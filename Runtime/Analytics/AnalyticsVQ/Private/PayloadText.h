// Conversion of UTF-16 text into the UTF-8 bytes of a payload, one run at a time. The fast path
// copies runs of plain ASCII units (8 or 4 at a time with SSE2) and stops at the first unit that
// needs more: an escape, a non-ASCII unit or a NUL, which the caller hands to PutEscape or
// PutNonAscii. Every function writes through a raw pointer into room the caller has made.
//
// Threads: pure functions; no state.
#pragma once

#include "CoreTypes.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace PayloadText
{
	// Room that the slow path asks for: its own worst case (6 bytes) plus 3 per unit left and the
	// closing quote, so a run of non-ASCII text grows the buffer once rather than per unit.
	inline int64 SlowPathRoom(const TCHAR* Text, const TCHAR* TextEnd)
	{
		return 7 + 3 * int64(TextEnd - Text);
	}

	// Writes the escape of an ASCII unit that a JSON string may not hold as it is (\t, \", \\,
	// \u001f...) and returns the end of what it wrote (at most 6 bytes).
	uint8* PutEscape(uint8* Out, TCHAR Unit);
	// Writes the UTF-8 of the non-ASCII unit at Text (a surrogate pair as one code point, an
	// unpaired surrogate as U+FFFD) and steps Text past it; at most 4 bytes.
	uint8* PutNonAscii(uint8* Out, const TCHAR*& Text, const TCHAR* TextEnd);

	// Which units a run copies as they are: inside a JSON string 0x20 to 0x7F except the quote
	// and the backslash; in a fragment any ASCII unit but NUL.
	enum class ERun
	{
		JsonString,
		Fragment,
	};

	template <ERun Kind>
	__attribute__((always_inline)) inline bool IsPlain(TCHAR Unit)
	{
		if constexpr (Kind == ERun::JsonString)
		{
			return Unit >= 0x20 && Unit < 0x80 && Unit != '"' && Unit != '\\';
		}
		else
		{
			return Unit != 0 && Unit < 0x80;
		}
	}

#if defined(__SSE2__)
	// Two bits per unit, from the low end, set for the plain units among those loaded. Signed
	// compares: units from 0x8000 up read as negative and so fail the lower bound.
	template <ERun Kind>
	__attribute__((always_inline)) inline uint32 PlainMask(__m128i Units)
	{
		const __m128i Lower = _mm_set1_epi16(Kind == ERun::JsonString ? 0x1F : 0x00);
		const __m128i InRange = _mm_and_si128(_mm_cmpgt_epi16(Units, Lower), _mm_cmplt_epi16(Units, _mm_set1_epi16(0x80)));
		if constexpr (Kind == ERun::JsonString)
		{
			const __m128i Special = _mm_or_si128(_mm_cmpeq_epi16(Units, _mm_set1_epi16('"')), _mm_cmpeq_epi16(Units, _mm_set1_epi16('\\')));
			return uint32(_mm_movemask_epi8(_mm_andnot_si128(Special, InRange)));
		}
		else
		{
			return uint32(_mm_movemask_epi8(InRange));
		}
	}

	// Narrows 8 (or 4) units at Text into bytes at Out; returns how many leading ones are plain.
	template <ERun Kind>
	__attribute__((always_inline)) inline size_t PutBlock8(uint8* Out, const TCHAR* Text)
	{
		const __m128i Units = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Text));
		_mm_storel_epi64(reinterpret_cast<__m128i*>(Out), _mm_packus_epi16(Units, Units));
		const uint32 Plain = PlainMask<Kind>(Units);
		return Plain == 0xFFFF ? 8 : size_t(__builtin_ctz(~Plain)) / 2;
	}

	template <ERun Kind>
	__attribute__((always_inline)) inline size_t PutBlock4(uint8* Out, const TCHAR* Text)
	{
		const __m128i Units = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(Text));
		const int32 Narrow = _mm_cvtsi128_si32(_mm_packus_epi16(Units, Units));
		std::memcpy(Out, &Narrow, 4);
		const uint32 Plain = PlainMask<Kind>(Units) & 0xFF;
		return Plain == 0xFF ? 4 : size_t(__builtin_ctz(~Plain)) / 2;
	}
#endif

	// Copies the leading plain units of Text[0, Count) to Out, a byte each, and returns how many
	// there were. The last block overlaps the one before it, so a short text takes one or two
	// block steps and no loop over single units. Bytes past the count returned (within Count)
	// may be overwritten.
	template <ERun Kind>
	__attribute__((always_inline)) inline size_t PutPlainRun(uint8* Out, const TCHAR* Text, size_t Count)
	{
#if defined(__SSE2__)
		if (Count >= 8)
		{
			size_t Done = 0;
			for (; Done + 8 <= Count; Done += 8)
			{
				const size_t Plain = PutBlock8<Kind>(Out + Done, Text + Done);
				if (Plain != 8)
				{
					return Done + Plain;
				}
			}
			// The units before Done are plain, so the overlapping block answers for the rest.
			const size_t Last = Count - 8;
			return Done == Count ? Count : Last + PutBlock8<Kind>(Out + Last, Text + Last);
		}
		if (Count >= 4)
		{
			const size_t Plain = PutBlock4<Kind>(Out, Text);
			const size_t Last = Count - 4;
			return Plain != 4 ? Plain : Last + PutBlock4<Kind>(Out + Last, Text + Last);
		}
#endif
		size_t Done = 0;
		while (Done < Count && IsPlain<Kind>(Text[Done]))
		{
			Out[Done] = uint8(Text[Done]);
			++Done;
		}
		return Done;
	}
}
