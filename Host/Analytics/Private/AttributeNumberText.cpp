#include "AttributeNumberText.h"

#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <type_traits>

using namespace AttributeNumberText;

namespace
{
	// The UTF-16 copy of ASCII digits.
	FString Widen(const char* Text, const char* End)
	{
		FString Result;
		Result.AppendLatin1(Text, int32(End - Text));
		return Result;
	}

	// Scaled / 2^Shift (Shift >= 1) rounded to nearest, ties to even.
	template <typename WordType>
	uint64 RoundedShift(WordType Scaled, int32 Shift)
	{
		uint64 Quotient = uint64(Scaled >> Shift);
		const WordType Remainder = Scaled & ((WordType(1) << Shift) - 1);
		const WordType Half = WordType(1) << (Shift - 1);
		if (Remainder > Half || (Remainder == Half && (Quotient & 1) != 0))
		{
			++Quotient;
		}
		return Quotient;
	}

	// Value (finite, below the plain decimal limit in magnitude) split into its whole part and
	// its fraction in millionths, rounded as printf's "%f" rounds: to nearest, ties to even. The
	// double is m * 2^-k exactly, so the fraction's bits times 10^6 shifted right by k give the
	// exact millionths with the exact remainder to round by. As 10^6 is 15625 * 2^6, the bits
	// times 15625 shifted by k - 6 give the same: a product below 2^(k+14), which fits 64 bits
	// for every double of 4 and more (k <= 50) and 128 bits for all the others.
	void SplitMillionths(double Value, uint64& OutWhole, uint32& OutMillionths)
	{
		const uint64 Bits = std::bit_cast<uint64>(Value);
		const int32 BiasedExponent = int32((Bits >> 52) & 0x7FF);
		const uint64 Fraction = Bits & ((uint64(1) << 52) - 1);
		const uint64 Mantissa = BiasedExponent == 0 ? Fraction : Fraction | (uint64(1) << 52);
		const int32 Shift = (BiasedExponent == 0 ? 1 : BiasedExponent) - 1075;
		if (Shift >= 0)
		{
			OutWhole = Mantissa << Shift;
			OutMillionths = 0;
			return;
		}
		const int32 K = -Shift;
		OutWhole = K >= 64 ? 0 : Mantissa >> K;
		const uint64 FractionBits = K >= 64 ? Mantissa : Mantissa & ((uint64(1) << K) - 1);
		uint64 Millionths = 0;
		if (K <= 6)
		{
			// At most six binary fractional digits: the millionths are exact.
			Millionths = (FractionBits * 15625u) << (6 - K);
		}
		else if (K <= 50)
		{
			Millionths = RoundedShift<uint64>(FractionBits * 15625u, K - 6);
		}
		else if (K <= 74)
		{
			Millionths = RoundedShift<unsigned __int128>((unsigned __int128)FractionBits * 15625u, K - 6);
		}
		// Beyond, the product is below 2^67, less than half of 2^(k-6): the fraction rounds to 0.
		if (Millionths == 1000000)
		{
			++OutWhole;
			Millionths = 0;
		}
		OutMillionths = uint32(Millionths);
	}
}

// What FString::SanitizeFloat(Value, 1) gives: the "%f" text without the trailing zeros past
// the first fractional digit, and without the sign of a value that shows as zero.
FString AttributeNumberText::PlainDecimal(double Value)
{
	uint64 Whole = 0;
	uint32 Millionths = 0;
	SplitMillionths(Value, Whole, Millionths);
	// The whole part is written leftwards from the point, the six fractional digits after it.
	constexpr size_t Point = 17;
	TCHAR Text[TextCapacity];
	TCHAR* Begin = WriteDigitsBefore(Whole, Text + Point);
	if (std::signbit(Value) && (Whole != 0 || Millionths != 0))
	{
		*--Begin = u'-';
	}
	Text[Point] = u'.';
	TCHAR* const Fraction = Text + Point + 1;
	const uint32 High = Millionths / 10000;
	const uint32 Middle = Millionths / 100 % 100;
	const uint32 Low = Millionths % 100;
	WritePair(High, Fraction);
	WritePair(Middle, Fraction + 2);
	WritePair(Low, Fraction + 4);
	// Trailing zeros go, but the first fractional digit stays.
	int32 Digits = 0;
	if (Low != 0)
	{
		Digits = Low % 10 != 0 ? 6 : 5;
	}
	else if (Middle != 0)
	{
		Digits = Middle % 10 != 0 ? 4 : 3;
	}
	else
	{
		Digits = High % 10 != 0 ? 2 : 1;
	}
	return FString(Begin, int32(Fraction + Digits - Begin));
}

// The "%.9e" text: to_chars writes the same digits and the same two-digit-at-least exponent.
FString AttributeNumberText::Exponent(double Value)
{
	char Text[TextCapacity];
	return Widen(Text, std::to_chars(Text, Text + sizeof(Text), Value, std::chars_format::scientific, 9).ptr);
}

FString AttributeNumberText::Float(float Value)
{
	if (!std::isfinite(Value))
	{
		return FString(TEXT("null"), 4);
	}
	if (Value > PlainDecimalLimitFloat || Value < -PlainDecimalLimitFloat)
	{
		return Exponent(double(Value));
	}
	return PlainDecimal(double(Value));
}
