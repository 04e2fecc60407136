// Conversion of UTF-16 text into the UTF-8 bytes of a payload, one run at a time. The fast path
// copies runs of plain ASCII units (up to 16 at a time with SSE2) and stops at the first unit that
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
	// One bit per byte, from the low end, set for the plain units among sixteen narrowed to
	// bytes with unsigned saturation: a unit from 0x100 to 0x7FFF becomes 0xFF and one from
	// 0x8000 up (negative as a signed unit) becomes 0, so a signed byte test sorts every unit
	// exactly, whatever it was.
	template <ERun Kind>
	__attribute__((always_inline)) inline uint32 PlainMask(__m128i Bytes)
	{
		if constexpr (Kind == ERun::JsonString)
		{
			const __m128i Special = _mm_or_si128(_mm_cmpeq_epi8(Bytes, _mm_set1_epi8('"')), _mm_cmpeq_epi8(Bytes, _mm_set1_epi8('\\')));
			return uint32(_mm_movemask_epi8(_mm_andnot_si128(Special, _mm_cmpgt_epi8(Bytes, _mm_set1_epi8(0x1F)))));
		}
		else
		{
			return uint32(_mm_movemask_epi8(_mm_cmpgt_epi8(Bytes, _mm_setzero_si128())));
		}
	}

	// How many of the Count units whose mask is Plain lead as plain ones.
	__attribute__((always_inline)) inline size_t LeadingPlain(uint32 Plain, size_t Count)
	{
		const uint32 All = (1u << Count) - 1;
		return (Plain & All) == All ? Count : size_t(__builtin_ctz(~Plain));
	}

	__attribute__((always_inline)) inline __m128i Load8(const TCHAR* Text)
	{
		return _mm_loadu_si128(reinterpret_cast<const __m128i*>(Text));
	}

	__attribute__((always_inline)) inline __m128i Load4(const TCHAR* Text)
	{
		return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(Text));
	}

	// Narrows the 16 units at Text into bytes at Out; returns how many leading ones are plain.
	template <ERun Kind>
	__attribute__((always_inline)) inline size_t PutBlock16(uint8* Out, const TCHAR* Text)
	{
		const __m128i Bytes = _mm_packus_epi16(Load8(Text), Load8(Text + 8));
		_mm_storeu_si128(reinterpret_cast<__m128i*>(Out), Bytes);
		return LeadingPlain(PlainMask<Kind>(Bytes), 16);
	}

	// The same for 2 x Half units (Half 8 or 4) from two loads that overlap when Count is less:
	// Text[0, Half) and Text[Count - Half, Count), with Half <= Count <= 2 x Half.
	template <ERun Kind, size_t Half>
	__attribute__((always_inline)) inline size_t PutTwoHalves(uint8* Out, const TCHAR* Text, size_t Count)
	{
		const size_t Last = Count - Half;
		__m128i Bytes;
		uint32 Plain;
		if constexpr (Half == 8)
		{
			Bytes = _mm_packus_epi16(Load8(Text), Load8(Text + Last));
			_mm_storel_epi64(reinterpret_cast<__m128i*>(Out), Bytes);
			_mm_storel_epi64(reinterpret_cast<__m128i*>(Out + Last), _mm_unpackhi_epi64(Bytes, Bytes));
			Plain = PlainMask<Kind>(Bytes);
		}
		else
		{
			Bytes = _mm_packus_epi16(_mm_unpacklo_epi64(Load4(Text), Load4(Text + Last)), _mm_setzero_si128());
			uint64 Narrow = 0;
			_mm_storel_epi64(reinterpret_cast<__m128i*>(&Narrow), Bytes);
			const uint32 First = uint32(Narrow);
			const uint32 Second = uint32(Narrow >> 32);
			std::memcpy(Out, &First, 4);
			std::memcpy(Out + Last, &Second, 4);
			Plain = PlainMask<Kind>(Bytes) & 0xFF;
		}
		// Both halves plain throughout: the common case, tested first. Else the first half
		// answers unless all of it is plain; then the units up to Last are plain and the second
		// half answers from there.
		constexpr uint32 Both = (1u << (2 * Half)) - 1;
		if ((Plain & Both) == Both)
		{
			return Count;
		}
		const size_t Leading = LeadingPlain(Plain, Half);
		return Leading < Half ? Leading : Last + LeadingPlain(Plain >> Half, Half);
	}
#endif

	// Copies the leading plain units of Text[0, Count) to Out, a byte each, and returns how many
	// there were. A text of 4 to 16 units takes one step of two loads that overlap as needed;
	// a longer one steps 16 at a time, its last block overlapping the one before it. Nothing is
	// read past Count, and bytes past the count returned (within Count) may be overwritten.
	template <ERun Kind>
	__attribute__((always_inline)) inline size_t PutPlainRun(uint8* Out, const TCHAR* Text, size_t Count)
	{
#if defined(__SSE2__)
		if (Count > 16)
		{
			size_t Done = 0;
			for (; Done + 16 <= Count; Done += 16)
			{
				const size_t Plain = PutBlock16<Kind>(Out + Done, Text + Done);
				if (Plain != 16)
				{
					return Done + Plain;
				}
			}
			// The units before Done are plain, so the overlapping block answers for the rest.
			const size_t Last = Count - 16;
			return Done == Count ? Count : Last + PutBlock16<Kind>(Out + Last, Text + Last);
		}
		if (Count >= 8)
		{
			return PutTwoHalves<Kind, 8>(Out, Text, Count);
		}
		if (Count >= 4)
		{
			return PutTwoHalves<Kind, 4>(Out, Text, Count);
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
