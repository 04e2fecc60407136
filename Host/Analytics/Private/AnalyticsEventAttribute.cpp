#include "AnalyticsEventAttribute.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <string_view>

HOST_DEFINE_LOG_CATEGORY(LogAnalytics)

namespace
{
	// The largest magnitude written in plain decimal; it is exactly representable as a float,
	// so the float and double comparisons share one constant.
	constexpr double PlainDecimalLimit = 999999986991104.0;
	constexpr float PlainDecimalLimitFloat = 999999986991104.0f;
	static_assert(double(PlainDecimalLimitFloat) == PlainDecimalLimit);

	// Room for every number text made here: an int64 takes 20 characters, a plain decimal below
	// the limit 23 ("-999999986991104.000000"), a "%.9e" text of a double 17.
	constexpr size_t NumberTextCapacity = 32;

	// The UTF-16 copy of ASCII digits. Every number text made here is 23 characters at most, so it
	// fits FString's inline buffer and costs no allocation.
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

	template <typename IntegerType>
	FString IntegerText(IntegerType Value)
	{
		char Text[NumberTextCapacity];
		return Widen(Text, std::to_chars(Text, Text + sizeof(Text), Value).ptr);
	}

	// Value (finite, below the plain decimal limit in magnitude) split into its whole part and
	// its fraction in millionths, rounded as printf's "%f" rounds: to nearest, ties to even. The
	// double is m * 2^-k exactly, so the fraction's bits times 10^6 (below 2^73) shifted right by
	// k gives the exact millionths with the exact remainder to round by.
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
		const unsigned __int128 Scaled = (unsigned __int128)FractionBits * 1000000u;
		if (K > 74)
		{
			// Scaled is below 2^73, less than half of 2^K: the fraction rounds to 0.
			OutMillionths = 0;
			return;
		}
		uint64 Millionths = uint64(Scaled >> K);
		const unsigned __int128 Remainder = Scaled & (((unsigned __int128)1 << K) - 1);
		const unsigned __int128 Half = (unsigned __int128)1 << (K - 1);
		if (Remainder > Half || (Remainder == Half && (Millionths & 1) != 0))
		{
			++Millionths;
		}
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
		char Text[NumberTextCapacity];
		char* End = Text;
		if (std::signbit(Value) && (Whole != 0 || Millionths != 0))
		{
			*End++ = '-';
		}
		End = std::to_chars(End, Text + sizeof(Text), Whole).ptr;
		*End++ = '.';
		int32 Digits = 6;
		for (; Digits > 1 && Millionths % 10 == 0; --Digits)
		{
			Millionths /= 10;
		}
		for (int32 Index = Digits - 1; Index >= 0; --Index, Millionths /= 10)
		{
			End[Index] = char('0' + Millionths % 10);
		}
		return Widen(Text, End + Digits);
	}

	// The "%.9e" text: to_chars writes the same digits and the same two-digit-at-least exponent.
	FString ExponentText(double Value)
	{
		char Text[NumberTextCapacity];
		return Widen(Text, std::to_chars(Text, Text + sizeof(Text), Value, std::chars_format::scientific, 9).ptr);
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
}

FString&& FAnalyticsEventAttribute::CheckedName(FString&& InName)
{
	HOST_CHECK(IsValidAttributeName(InName));
	return std::move(InName);
}

FAnalyticsEventAttribute::FAnalyticsEventAttribute(FString InName, FString InValueText, EAnalyticsAttributeKind InKind)
	: Name(CheckedName(std::move(InName)))
	, Value(std::move(InValueText))
	, Kind(InKind)
{
}

FAnalyticsEventAttribute::FAnalyticsEventAttribute(FString InName, const TCHAR* InValue)
	: Name(CheckedName(std::move(InName)))
	, Value(InValue)
{
}

FAnalyticsEventAttribute::FAnalyticsEventAttribute(FString InName, FString InValue)
	: Name(CheckedName(std::move(InName)))
	, Value(std::move(InValue))
{
}

FAnalyticsEventAttribute::FAnalyticsEventAttribute(FString InName, bool InValue)
	: Name(CheckedName(std::move(InName)))
	, Value(InValue ? TEXT("true") : TEXT("false"))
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
	, Value(FormatValue(InValue))
	, bFormatted(!IsExponentText(InValue))
	, Kind(EAnalyticsAttributeKind::JsonFragment)
{
}

bool FAnalyticsEventAttribute::IsValidAttributeName(const FString& InName)
{
	// Payload text ends at the first NUL, so the name is judged as it will be written: a name
	// that is reserved or empty up to its first NUL would break the payload it goes into.
	const std::u16string_view Units = InName.View();
	if (Units.empty() || Units[0] == 0)
	{
		return false;
	}
	// Most names are shorter than either reserved one, whatever they hold.
	return Units.size() < ReservedEventName.size() || (!IsWrittenAs(Units, ReservedEventName) && !IsWrittenAs(Units, ReservedDateOffset));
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
	if (!std::isfinite(InValue))
	{
		return FString(TEXT("null"));
	}
	return IsExponentText(InValue) ? ExponentText(InValue) : PlainDecimalText(InValue);
}
