// The value texts of the attribute's number constructors: integers in decimal, a double in plain
// decimal up to a limit and in "%.9e" form beyond it, written straight in UTF-16 from a table of
// digit pairs. Internal to the host analytics library. The integer writer and the double's range
// checks are inline, so that a constructor calls one function at most for its text.
//
// Threads: pure functions; any thread.
#pragma once

#include "HostString.h"

#include <array>
#include <cmath>
#include <cstring>
#include <type_traits>

namespace AttributeNumberText
{
	// The largest magnitude written in plain decimal; it is exactly representable as a float,
	// so the float and double comparisons share one constant.
	constexpr double PlainDecimalLimit = 999999986991104.0;
	constexpr float PlainDecimalLimitFloat = 999999986991104.0f;
	static_assert(double(PlainDecimalLimitFloat) == PlainDecimalLimit);

	// A finite double beyond the plain decimal limit is written as "%.9e".
	inline bool IsExponentText(double Value)
	{
		return std::isfinite(Value) && (Value > PlainDecimalLimit || Value < -PlainDecimalLimit);
	}

	// Room for every number text made here: an int64 takes 20 characters, a plain decimal below
	// the limit 23 ("-999999986991104.000000"), a "%.9e" text of a double 17. Every one fits
	// FString's inline buffer and costs no allocation.
	constexpr size_t TextCapacity = 32;

	// The UTF-16 digits of 00 to 99, two units each: numbers are written two digits at a time
	// straight in UTF-16, with no narrow text to widen afterwards.
	struct FDigitPair
	{
		TCHAR Units[2];
	};
	inline constexpr std::array<FDigitPair, 100> DigitPairs = [] {
		std::array<FDigitPair, 100> Pairs{};
		for (int32 Index = 0; Index < 100; ++Index)
		{
			Pairs[size_t(Index)] = { { TCHAR(u'0' + Index / 10), TCHAR(u'0' + Index % 10) } };
		}
		return Pairs;
	}();

	// The two digits of Pair (below 100) at Out.
	inline void WritePair(uint32 Pair, TCHAR* Out)
	{
		std::memcpy(Out, DigitPairs[Pair].Units, sizeof(FDigitPair));
	}

	// Writes the decimal digits of Value so that they end just before End; returns the first.
	template <typename UnsignedType>
	TCHAR* WriteDigitsBefore(UnsignedType Value, TCHAR* End)
	{
		while (Value >= 100)
		{
			End -= 2;
			WritePair(uint32(Value % 100), End);
			Value /= 100;
		}
		if (Value >= 10)
		{
			End -= 2;
			WritePair(uint32(Value), End);
			return End;
		}
		*--End = TCHAR(u'0' + Value);
		return End;
	}

	// Decimal text, with a '-' before a negative value.
	template <typename IntegerType>
	FString Integer(IntegerType Value)
	{
		using UnsignedType = std::make_unsigned_t<IntegerType>;
		TCHAR Text[TextCapacity];
		TCHAR* const End = Text + TextCapacity;
		if constexpr (std::is_signed_v<IntegerType>)
		{
			if (Value < 0)
			{
				// Negated in unsigned arithmetic, which the smallest value survives.
				TCHAR* Begin = WriteDigitsBefore(UnsignedType(UnsignedType(0) - UnsignedType(Value)), End);
				*--Begin = u'-';
				return FString(Begin, int32(End - Begin));
			}
		}
		TCHAR* const Begin = WriteDigitsBefore(UnsignedType(Value), End);
		return FString(Begin, int32(End - Begin));
	}

	// What FString::SanitizeFloat(Value, 1) gives, for a finite Value within the limit.
	FString PlainDecimal(double Value);
	// The "%.9e" text of a finite Value.
	FString Exponent(double Value);

	// "null" for infinities and NaN, else the exponent or the plain decimal text.
	inline FString Double(double Value)
	{
		if (!std::isfinite(Value))
		{
			return FString(TEXT("null"), 4);
		}
		return IsExponentText(Value) ? Exponent(Value) : PlainDecimal(Value);
	}

	// The same for a float, compared with the limit in single precision and widened to format.
	FString Float(float Value);
}
