// One attribute of an analytics event: a name and the value as text, with the kind that says how
// the text is written into a JSON payload (String kinds quoted and escaped, JsonFragment bare).
// Typed constructors produce the host's standard value texts; the LogAnalytics category lives here
// too, as every user of attributes logs through it.
//
// Threads: a value type; distinct objects may be used on distinct threads freely.
#pragma once

#include "HostAnalyticsApi.h"
#include "HostCore.h"

// The kind of an attribute's value. Only JsonFragment is written bare; every other kind is written
// as a quoted string.
enum class EAnalyticsAttributeKind : int32
{
	String = 0,
	Number = 1,
	Boolean = 2,
	Null = 3,
	JsonFragment = 4,
};

HOST_DECLARE_LOG_CATEGORY(HOSTANALYTICS_API, LogAnalytics, Log, VeryVerbose)

class HOSTANALYTICS_API FAnalyticsEventAttribute
{
public:
	// Each constructor checks the name (fatal for an invalid one, see IsValidAttributeName). Name
	// and text are taken by value and moved in, so a temporary (a TEXT() literal made into an
	// FString) is not copied a second time.
	// Text: kind String, the characters as they are. Inline, so that a literal's length is known
	// where it is written and the text is made in its place.
	FAnalyticsEventAttribute(FString InName, const TCHAR* InValue) : Name(std::move(InName)), Value(InValue) { CheckName(Name); }
	FAnalyticsEventAttribute(FString InName, FString InValue);
	// Numbers and booleans: kind JsonFragment. bool "true"/"false", integers in decimal.
	FAnalyticsEventAttribute(FString InName, bool InValue);
	FAnalyticsEventAttribute(FString InName, int32 InValue);
	FAnalyticsEventAttribute(FString InName, uint32 InValue);
	FAnalyticsEventAttribute(FString InName, int64 InValue);
	FAnalyticsEventAttribute(FString InName, uint64 InValue);
	// "null" for infinities and NaN; "%.9e" beyond +-999999986991104 (a float compared as a
	// float); else FString::SanitizeFloat with at least one fractional digit.
	FAnalyticsEventAttribute(FString InName, float InValue);
	FAnalyticsEventAttribute(FString InName, double InValue);
	// A ready value text of any kind (for instance raw JSON written bare as JsonFragment).
	FAnalyticsEventAttribute(FString InName, FString InValueText, EAnalyticsAttributeKind InKind);

	// Raw JSON text written bare into the payload; the caller vouches for its syntax.
	static FAnalyticsEventAttribute MakeJsonFragment(FString InName, FString InJson)
	{
		return FAnalyticsEventAttribute(std::move(InName), std::move(InJson), EAnalyticsAttributeKind::JsonFragment);
	}

	// False for an empty name and for "EventName" and "DateOffset" in any case: the payload
	// writes those two keys itself. A few compares, without allocating.
	static bool IsValidAttributeName(const FString& InName);

	// The value texts of the typed constructors, for callers that need the text alone.
	static FString FormatValue(float InValue);
	static FString FormatValue(double InValue);

	const FString& GetName() const { return Name; }
	const FString& GetValue() const { return Value; }
	EAnalyticsAttributeKind GetKind() const { return Kind; }
	bool IsJsonFragment() const { return Kind == EAnalyticsAttributeKind::JsonFragment; }
	// True when a typed constructor (bool or number) wrote the value: a JSON number, true, false
	// or null by construction, which a payload writer need not check again.
	bool IsFormattedValue() const { return bFormatted; }
	// A number and a flag that attributes carry for host code; always 0 and false here, only copied.
	double GetNumber() const { return Number; }
	bool GetFlag() const { return bFlag; }

private:
	// Fatal for an invalid name, as the constructors' own check is.
	static void CheckName(const FString& InName);

	FString Name;
	FString Value;
	double Number = 0.0;
	bool bFlag = false;
	bool bFormatted = false;
	EAnalyticsAttributeKind Kind = EAnalyticsAttributeKind::String;
};
