#include "AnalyticsEventAttribute.h"

#include <cmath>

HOST_DEFINE_LOG_CATEGORY(LogAnalytics)

namespace
{
	// The largest magnitude written in plain decimal; it is exactly representable as a float,
	// so the float and double comparisons share one constant.
	constexpr double PlainDecimalLimit = 999999986991104.0;
	constexpr float PlainDecimalLimitFloat = 999999986991104.0f;
	static_assert(double(PlainDecimalLimitFloat) == PlainDecimalLimit);
}

FAnalyticsEventAttribute::FAnalyticsEventAttribute(const FString& InName, const FString& InValueText, EAnalyticsAttributeKind InKind)
	: Name(InName)
	, Value(InValueText)
	, Kind(InKind)
{
	HOST_CHECK(IsValidAttributeName(InName));
}

FAnalyticsEventAttribute::FAnalyticsEventAttribute(const FString& InName, const TCHAR* InValue)
	: FAnalyticsEventAttribute(InName, FString(InValue), EAnalyticsAttributeKind::String)
{
}

FAnalyticsEventAttribute::FAnalyticsEventAttribute(const FString& InName, const FString& InValue)
	: FAnalyticsEventAttribute(InName, InValue, EAnalyticsAttributeKind::String)
{
}

FAnalyticsEventAttribute::FAnalyticsEventAttribute(const FString& InName, bool InValue)
	: FAnalyticsEventAttribute(InName, FString(InValue ? TEXT("true") : TEXT("false")), EAnalyticsAttributeKind::JsonFragment)
{
}

FAnalyticsEventAttribute::FAnalyticsEventAttribute(const FString& InName, int32 InValue)
	: FAnalyticsEventAttribute(InName, FString::Printf(TEXT("%d"), InValue), EAnalyticsAttributeKind::JsonFragment)
{
}

FAnalyticsEventAttribute::FAnalyticsEventAttribute(const FString& InName, uint32 InValue)
	: FAnalyticsEventAttribute(InName, FString::Printf(TEXT("%u"), InValue), EAnalyticsAttributeKind::JsonFragment)
{
}

FAnalyticsEventAttribute::FAnalyticsEventAttribute(const FString& InName, int64 InValue)
	: FAnalyticsEventAttribute(InName, FString::Printf(TEXT("%lld"), InValue), EAnalyticsAttributeKind::JsonFragment)
{
}

FAnalyticsEventAttribute::FAnalyticsEventAttribute(const FString& InName, uint64 InValue)
	: FAnalyticsEventAttribute(InName, FString::Printf(TEXT("%llu"), InValue), EAnalyticsAttributeKind::JsonFragment)
{
}

FAnalyticsEventAttribute::FAnalyticsEventAttribute(const FString& InName, float InValue)
	: FAnalyticsEventAttribute(InName, FormatValue(InValue), EAnalyticsAttributeKind::JsonFragment)
{
}

FAnalyticsEventAttribute::FAnalyticsEventAttribute(const FString& InName, double InValue)
	: FAnalyticsEventAttribute(InName, FormatValue(InValue), EAnalyticsAttributeKind::JsonFragment)
{
}

bool FAnalyticsEventAttribute::IsValidAttributeName(const FString& InName)
{
	// Payload text ends at the first NUL, so the name is judged as it will be written: a name
	// that is reserved or empty up to its first NUL would break the payload it goes into.
	const FString Written(*InName);
	return !Written.IsEmpty() && Written != TEXT("EventName") && Written != TEXT("DateOffset");
}

FString FAnalyticsEventAttribute::FormatValue(float InValue)
{
	if (!std::isfinite(InValue))
	{
		return FString(TEXT("null"));
	}
	if (InValue > PlainDecimalLimitFloat || InValue < -PlainDecimalLimitFloat)
	{
		return FString::Printf(TEXT("%.9e"), double(InValue));
	}
	return FString::SanitizeFloat(double(InValue), 1);
}

FString FAnalyticsEventAttribute::FormatValue(double InValue)
{
	if (!std::isfinite(InValue))
	{
		return FString(TEXT("null"));
	}
	if (InValue > PlainDecimalLimit || InValue < -PlainDecimalLimit)
	{
		return FString::Printf(TEXT("%.9e"), InValue);
	}
	return FString::SanitizeFloat(InValue, 1);
}
