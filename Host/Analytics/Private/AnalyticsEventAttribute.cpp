#include "AnalyticsEventAttribute.h"

#include "AttributeNumberText.h"

#include <string_view>

HOST_DEFINE_LOG_CATEGORY(LogAnalytics)

namespace
{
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

	// Fatal for an invalid name. Inlined into every constructor: a short name is judged in a few
	// compares.
	[[gnu::always_inline]] inline void RequireValidName(const FString& InName)
	{
		if (!IsValidName(InName.View())) [[unlikely]]
		{
			FailOnName(InName);
		}
	}

	// The name after the check, ready to be moved in.
	[[gnu::always_inline]] inline FString&& CheckedName(FString&& InName)
	{
		RequireValidName(InName);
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
	, Value(AttributeNumberText::Integer(InValue))
	, bFormatted(true)
	, Kind(EAnalyticsAttributeKind::JsonFragment)
{
}

FAnalyticsEventAttribute::FAnalyticsEventAttribute(FString InName, uint32 InValue)
	: Name(CheckedName(std::move(InName)))
	, Value(AttributeNumberText::Integer(InValue))
	, bFormatted(true)
	, Kind(EAnalyticsAttributeKind::JsonFragment)
{
}

FAnalyticsEventAttribute::FAnalyticsEventAttribute(FString InName, int64 InValue)
	: Name(CheckedName(std::move(InName)))
	, Value(AttributeNumberText::Integer(InValue))
	, bFormatted(true)
	, Kind(EAnalyticsAttributeKind::JsonFragment)
{
}

FAnalyticsEventAttribute::FAnalyticsEventAttribute(FString InName, uint64 InValue)
	: Name(CheckedName(std::move(InName)))
	, Value(AttributeNumberText::Integer(InValue))
	, bFormatted(true)
	, Kind(EAnalyticsAttributeKind::JsonFragment)
{
}

FAnalyticsEventAttribute::FAnalyticsEventAttribute(FString InName, float InValue)
	: Name(CheckedName(std::move(InName)))
	, Value(AttributeNumberText::Float(InValue))
	, bFormatted(true)
	, Kind(EAnalyticsAttributeKind::JsonFragment)
{
}

// Ten digits of the largest doubles round past a double's range, which a JSON reader refuses: an
// exponent text is left to the payload writer's check.
FAnalyticsEventAttribute::FAnalyticsEventAttribute(FString InName, double InValue)
	: Name(CheckedName(std::move(InName)))
	, Value(AttributeNumberText::Double(InValue))
	, bFormatted(!AttributeNumberText::IsExponentText(InValue))
	, Kind(EAnalyticsAttributeKind::JsonFragment)
{
}

void FAnalyticsEventAttribute::CheckName(const FString& InName)
{
	RequireValidName(InName);
}

bool FAnalyticsEventAttribute::IsValidAttributeName(const FString& InName)
{
	return IsValidName(InName.View());
}

FString FAnalyticsEventAttribute::FormatValue(float InValue)
{
	return AttributeNumberText::Float(InValue);
}

FString FAnalyticsEventAttribute::FormatValue(double InValue)
{
	return AttributeNumberText::Double(InValue);
}
