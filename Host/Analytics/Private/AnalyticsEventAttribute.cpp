#include "AnalyticsEventAttribute.h"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>
#include <type_traits>

HOST_DEFINE_LOG_CATEGORY(LogAnalytics)

namespace
{
	// The largest magnitude written in plain decimal; it is exactly representable as a float,
	// so the float and double comparisons share one constant.
	constexpr double PlainDecimalLimit = 999999986991104.0;
	constexpr float PlainDecimalLimitFloat = 999999986991104.0f;
	static_assert(double(PlainDecimalLimitFloat) == PlainDecimalLimit);

	// Room for every number text made here: an int64 takes 20 characters, a plain decimal below
	// the limit 23 ("-999999986991104.000000"), a "%.9e" text of a double 17. Every one fits
	// FString's inline buffer and costs no allocation.
	constexpr size_t NumberTextCapacity = 32;

	// The UTF-16 copy of ASCII digits.
	FString Widen(const char* Text, const char* End)
	{
		FString Result;
		Result.AppendLatin1(Text, int32(End - Text));
		return Result;
	}

	// A finite double beyond the plain decimal limit is written as "%.9e".
	bool IsExponentText(double Value)
	{
		return std::isfinite(Value) && (Value > PlainDecimalLimit || Value < -PlainDecimalLimit);
	}

	// The UTF-16 digits of 00 to 99, two units each: numbers are written two digits at a time
	// straight in UTF-16, with no narrow text to widen afterwards.
	struct FDigitPair
	{
		TCHAR Units[2];
	};
	constexpr std::array<FDigitPair, 100> DigitPairs = [] {
		std::array<FDigitPair, 100> Pairs{};
		for (int32 Index = 0; Index < 100; ++Index)
		{
			Pairs[size_t(Index)] = { { TCHAR(u'0' + Index / 10), TCHAR(u'0' + Index % 10) } };
		}
		return Pairs;
	}();

	// The two digits of Pair (below 100) at Out.
	void WritePair(uint32 Pair, TCHAR* Out)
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

	template <typename IntegerType>
	FString IntegerText(IntegerType Value)
	{
		using UnsignedType = std::make_unsigned_t<IntegerType>;
		TCHAR Text[NumberTextCapacity];
		TCHAR* const End = Text + NumberTextCapacity;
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

	// What FString::SanitizeFloat(Value, 1) gives: the "%f" text without the trailing zeros past
	// the first fractional digit, and without the sign of a value that shows as zero.
	FString PlainDecimalText(double Value)
	{
		uint64 Whole = 0;
		uint32 Millionths = 0;
		SplitMillionths(Value, Whole, Millionths);
		// The whole part is written leftwards from the point, the six fractional digits after it.
		constexpr size_t Point = 17;
		TCHAR Text[NumberTextCapacity];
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
	FString ExponentText(double Value)
	{
		char Text[NumberTextCapacity];
		return Widen(Text, std::to_chars(Text, Text + sizeof(Text), Value, std::chars_format::scientific, 9).ptr);
	}

	// The text of FormatValue(double), which the double constructor calls here rather than
	// through the library's exported entry.
	FString DoubleText(double Value)
	{
		if (!std::isfinite(Value))
		{
			return FString(TEXT("null"), 4);
		}
		return IsExponentText(Value) ? ExponentText(Value) : PlainDecimalText(Value);
	}

	// The keys that every event object writes itself, in lower case.
	constexpr std::u16string_view ReservedEventName = u"eventname";
	constexpr std::u16string_view ReservedDateOffset = u"dateoffset";

	// True when Name, read up to its first NUL, is LowerReserved ignoring case.
	bool IsWrittenAs(std::u16string_view Name, std::u16string_view LowerReserved)
	{
		const size_t Length = LowerReserved.size();
		if (Name.size() < Length || (Name.size() > Length && Name[Length] != 0))
		{
			return false;
		}
		for (size_t Index = 0; Index < Length; ++Index)
		{
			if (HostChar::ToLower(Name[Index]) != LowerReserved[Index])
			{
				return false;
			}
		}
		return true;
	}

	[[gnu::always_inline]] inline bool IsValidName(std::u16string_view Units)
	{
		// Payload text ends at the first NUL, so the name is judged as it will be written: a name
		// that is reserved or empty up to its first NUL would break the payload it goes into.
		if (Units.empty() || Units[0] == 0)
		{
			return false;
		}
		// Most names are shorter than either reserved one, whatever they hold.
		return Units.size() < ReservedEventName.size() || (!IsWrittenAs(Units, ReservedEventName) && !IsWrittenAs(Units, ReservedDateOffset));
	}

	// Kept out of the constructors, so that their common path stays a few instructions long.
	[[gnu::cold, gnu::noinline]] void FailOnName(const FString& InName)
	{
		HOST_CHECK(FAnalyticsEventAttribute::IsValidAttributeName(InName));
	}

	// The name after the validity check (fatal when it fails), ready to be moved in. Inlined into
	// every constructor: a short name is judged in a few compares.
	[[gnu::always_inline]] inline FString&& CheckedName(FString&& InName)
	{
		if (!IsValidName(InName.View())) [[unlikely]]
		{
			FailOnName(InName);
		}
		return std::move(InName);
	}
}

FAnalyticsEventAttribute::FAnalyticsEventAttribute(FString InName, FString InValueText, EAnalyticsAttributeKind InKind)
	: Name(CheckedName(std::move(InName)))
	, Value(std::move(InValueText))
	, Kind(InKind)
{
}

FAnalyticsEventAttribute::FAnalyticsEventAttribute(FString InName, FString InValue)
	: Name(CheckedName(std::move(InName)))
	, Value(std::move(InValue))
{
}

FAnalyticsEventAttribute::FAnalyticsEventAttribute(FString InName, bool InValue)
	: Name(CheckedName(std::move(InName)))
	, Value(InValue ? FString(TEXT("true"), 4) : FString(TEXT("false"), 5))
	, bFormatted(true)
	, Kind(EAnalyticsAttributeKind::JsonFragment)
{
}

FAnalyticsEventAttribute::FAnalyticsEventAttribute(FString InName, int32 InValue)
	: Name(CheckedName(std::move(InName)))
	, Value(IntegerText(InValue))
	, bFormatted(true)
	, Kind(EAnalyticsAttributeKind::JsonFragment)
{
}

FAnalyticsEventAttribute::FAnalyticsEventAttribute(FString InName, uint32 InValue)
	: Name(CheckedName(std::move(InName)))
	, Value(IntegerText(InValue))
	, bFormatted(true)
	, Kind(EAnalyticsAttributeKind::JsonFragment)
{
}

FAnalyticsEventAttribute::FAnalyticsEventAttribute(FString InName, int64 InValue)
	: Name(CheckedName(std::move(InName)))
	, Value(IntegerText(InValue))
	, bFormatted(true)
	, Kind(EAnalyticsAttributeKind::JsonFragment)
{
}

FAnalyticsEventAttribute::FAnalyticsEventAttribute(FString InName, uint64 InValue)
	: Name(CheckedName(std::move(InName)))
	, Value(IntegerText(InValue))
	, bFormatted(true)
	, Kind(EAnalyticsAttributeKind::JsonFragment)
{
}

FAnalyticsEventAttribute::FAnalyticsEventAttribute(FString InName, float InValue)
	: Name(CheckedName(std::move(InName)))
	, Value(FormatValue(InValue))
	, bFormatted(true)
	, Kind(EAnalyticsAttributeKind::JsonFragment)
{
}

// Ten digits of the largest doubles round past a double's range, which a JSON reader refuses: an
// exponent text is left to the payload writer's check.
FAnalyticsEventAttribute::FAnalyticsEventAttribute(FString InName, double InValue)
	: Name(CheckedName(std::move(InName)))
	, Value(DoubleText(InValue))
	, bFormatted(!IsExponentText(InValue))
	, Kind(EAnalyticsAttributeKind::JsonFragment)
{
}

void FAnalyticsEventAttribute::CheckName(const FString& InName)
{
	if (!IsValidName(InName.View())) [[unlikely]]
	{
		FailOnName(InName);
	}
}

bool FAnalyticsEventAttribute::IsValidAttributeName(const FString& InName)
{
	return IsValidName(InName.View());
}

FString FAnalyticsEventAttribute::FormatValue(float InValue)
{
	if (!std::isfinite(InValue))
	{
		return FString(TEXT("null"));
	}
	if (InValue > PlainDecimalLimitFloat || InValue < -PlainDecimalLimitFloat)
	{
		return ExponentText(double(InValue));
	}
	return PlainDecimalText(double(InValue));
}

FString FAnalyticsEventAttribute::FormatValue(double InValue)
{
	return DoubleText(InValue);
}
