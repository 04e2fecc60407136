// Default bodies of the provider interface: starting a session under a new GUID and the
// convenience operations. Each convenience operation only builds its attribute list (the caller's
// attributes first) and passes on through a virtual call, so overrides take effect everywhere.
#include "IAnalyticsProviderVQ.h"

#include "Guid.h"

namespace
{
	// The caller's attributes (when any) followed by room for the operation's own.
	TArray<FAnalyticsEventAttribute> CopyWithRoom(const TArray<FAnalyticsEventAttribute>& Attributes, int32 Extra)
	{
		TArray<FAnalyticsEventAttribute> Result;
		// Reserving for both parts at once lets the caller of this helper add its own attributes
		// without the array growing again: 3 attributes with Extra 2 reserve 5 places. The
		// caller's array is only read.
		Result.Reserve(Attributes.Num() + Extra);
		Result.Append(Attributes);
		return Result;
	}

	// Flattens the levels into one text, outermost first: "World", "Level", "Boss" become
	// "World.Level.Boss". One level comes back unchanged, and an empty hierarchy gives an empty
	// string.
	FString JoinHierarchy(const TArray<FString>& ProgressHierarchy)
	{
		FString Joined;
		for (int32 Index = 0; Index < ProgressHierarchy.Num(); ++Index)
		{
			// The dot goes before each level but the first, so none is left at the end.
			if (Index > 0)
			{
				Joined += TEXT(".");
			}
			Joined += ProgressHierarchy[Index];
		}
		return Joined;
	}

	// Passes on to the read-only-name RecordEvent, so an override of that one sees every event.
	void RecordNamed(IAnalyticsProviderVQ& Provider, const TCHAR* EventName, const TArray<FAnalyticsEventAttribute>& Attributes)
	{
		// The named const string is what selects the const FString& overload. A temporary built in
		// the call would bind to the overload that takes the name over, and overrides of the
		// read-only one would be passed by.
		const FString Name(EventName);
		Provider.RecordEvent(Name, Attributes);
	}
}

IAnalyticsProviderVQ::~IAnalyticsProviderVQ() = default;

// Makes the session ID here and leaves the actual start, and the result returned, to the overload
// that takes an ID.
bool IAnalyticsProviderVQ::StartSession(const TArray<FAnalyticsEventAttribute>& Attributes)
{
	FGuid SessionGuid;
	FUnixPlatformMisc::CreateGuid(SessionGuid);
	FString SessionText;
	// Appends to the still empty text: 32 hex digits, 4 hyphens and 2 braces make 38 characters.
	SessionGuid.AppendString(SessionText, EGuidFormats::DigitsWithHyphensInBraces);
	return StartSession(std::move(SessionText), Attributes);
}

// The event and its only attribute share one name, here and in the three methods that follow.
void IAnalyticsProviderVQ::RecordBuildInfo(const FString& BuildInfo)
{
	RecordNamed(*this, TEXT("BuildInfo"), TArray<FAnalyticsEventAttribute>{ FAnalyticsEventAttribute(TEXT("BuildInfo"), BuildInfo) });
}

void IAnalyticsProviderVQ::RecordGender(const FString& Gender)
{
	RecordNamed(*this, TEXT("Gender"), TArray<FAnalyticsEventAttribute>{ FAnalyticsEventAttribute(TEXT("Gender"), Gender) });
}

void IAnalyticsProviderVQ::RecordLocation(const FString& Location)
{
	RecordNamed(*this, TEXT("Location"), TArray<FAnalyticsEventAttribute>{ FAnalyticsEventAttribute(TEXT("Location"), Location) });
}

void IAnalyticsProviderVQ::RecordAge(int32 Age)
{
	RecordNamed(*this, TEXT("Age"), TArray<FAnalyticsEventAttribute>{ FAnalyticsEventAttribute(TEXT("Age"), Age) });
}

void IAnalyticsProviderVQ::RecordEvent(const FString& EventName, const TArray<FAnalyticsEventAttribute>& Attributes)
{
	// The explicit temporary copies the read-only name and selects the overload that takes it
	// over. Passing EventName itself would select this same method again and recurse without end.
	RecordEvent(FString(EventName), Attributes);
}

// Adds only the price attributes, then lets the overload below add the item and send the event.
// The final order is Currency, PerItemCost, ItemId, ItemQuantity; no total is worked out, so 2
// items at 5 are sent as those two numbers.
void IAnalyticsProviderVQ::RecordItemPurchase(const FString& ItemId, const FString& Currency, int32 PerItemCost, int32 ItemQuantity)
{
	TArray<FAnalyticsEventAttribute> Params;
	Params.Reserve(4);
	Params.Emplace(TEXT("Currency"), Currency);
	Params.Emplace(TEXT("PerItemCost"), PerItemCost);
	RecordItemPurchase(ItemId, ItemQuantity, Params);
}

void IAnalyticsProviderVQ::RecordItemPurchase(const FString& ItemId, int32 ItemQuantity, const TArray<FAnalyticsEventAttribute>& EventAttrs)
{
	// Nothing looks for duplicates: if EventAttrs already holds an ItemId, the list carries both,
	// the caller's first.
	TArray<FAnalyticsEventAttribute> Params = CopyWithRoom(EventAttrs, 2);
	Params.Emplace(TEXT("ItemId"), ItemId);
	Params.Emplace(TEXT("ItemQuantity"), ItemQuantity);
	RecordNamed(*this, TEXT("Item Purchase"), Params);
}

void IAnalyticsProviderVQ::RecordCurrencyPurchase(const FString& GameCurrencyType, int32 GameCurrencyAmount, const FString& RealCurrencyType, float RealMoneyCost, const FString& PaymentProvider)
{
	TArray<FAnalyticsEventAttribute> Params;
	Params.Reserve(5);
	Params.Emplace(TEXT("RealCurrencyType"), RealCurrencyType);
	Params.Emplace(TEXT("RealMoneyCost"), RealMoneyCost);
	Params.Emplace(TEXT("PaymentProvider"), PaymentProvider);
	RecordCurrencyPurchase(GameCurrencyType, GameCurrencyAmount, Params);
}

// The other two overloads pass on to this one, which alone names the event, so overriding it
// affects all three forms.
void IAnalyticsProviderVQ::RecordCurrencyPurchase(const FString& GameCurrencyType, int32 GameCurrencyAmount, const TArray<FAnalyticsEventAttribute>& EventAttrs)
{
	TArray<FAnalyticsEventAttribute> Params = CopyWithRoom(EventAttrs, 2);
	Params.Emplace(TEXT("GameCurrencyType"), GameCurrencyType);
	Params.Emplace(TEXT("GameCurrencyAmount"), GameCurrencyAmount);
	RecordNamed(*this, TEXT("Currency Purchase"), Params);
}

void IAnalyticsProviderVQ::RecordCurrencyPurchase(const FString& GameCurrencyType, int32 GameCurrencyAmount)
{
	RecordCurrencyPurchase(GameCurrencyType, GameCurrencyAmount, TArray<FAnalyticsEventAttribute>());
}

void IAnalyticsProviderVQ::RecordCurrencyGiven(const FString& GameCurrencyType, int32 GameCurrencyAmount)
{
	RecordCurrencyGiven(GameCurrencyType, GameCurrencyAmount, TArray<FAnalyticsEventAttribute>());
}

// Sends the same two attribute names as a currency purchase; only the event name tells the two
// apart.
void IAnalyticsProviderVQ::RecordCurrencyGiven(const FString& GameCurrencyType, int32 GameCurrencyAmount, const TArray<FAnalyticsEventAttribute>& EventAttrs)
{
	TArray<FAnalyticsEventAttribute> Params = CopyWithRoom(EventAttrs, 2);
	Params.Emplace(TEXT("GameCurrencyType"), GameCurrencyType);
	Params.Emplace(TEXT("GameCurrencyAmount"), GameCurrencyAmount);
	RecordNamed(*this, TEXT("Currency Given"), Params);
}

void IAnalyticsProviderVQ::RecordGameError(const FString& Error, const TArray<FAnalyticsEventAttribute>& EventAttrs)
{
	TArray<FAnalyticsEventAttribute> Params = CopyWithRoom(EventAttrs, 1);
	Params.Emplace(TEXT("Error"), Error);
	RecordNamed(*this, TEXT("Game Error"), Params);
}

void IAnalyticsProviderVQ::RecordGameError(const FString& Error)
{
	RecordGameError(Error, TArray<FAnalyticsEventAttribute>());
}

void IAnalyticsProviderVQ::RecordProgression(const FString& ProgressType, const TArray<FString>& ProgressHierarchy, const TArray<FAnalyticsEventAttribute>& EventAttrs)
{
	TArray<FAnalyticsEventAttribute> Params = CopyWithRoom(EventAttrs, 2);
	Params.Emplace(TEXT("ProgressType"), ProgressType);
	// Added even for an empty hierarchy, with an empty value, so the attribute is present in each
	// progression event.
	Params.Emplace(TEXT("ProgressHierarchy"), JoinHierarchy(ProgressHierarchy));
	RecordNamed(*this, TEXT("Progression"), Params);
}

void IAnalyticsProviderVQ::RecordProgression(const FString& ProgressType, const FString& ProgressName)
{
	RecordProgression(ProgressType, TArray<FString>{ ProgressName }, TArray<FAnalyticsEventAttribute>());
}

void IAnalyticsProviderVQ::RecordProgression(const FString& ProgressType, const FString& ProgressName, const TArray<FAnalyticsEventAttribute>& EventAttrs)
{
	// Wrapping the name in a one-element array selects the hierarchy overload; passing
	// ProgressName itself would call this method again. The single level is sent without a dot.
	RecordProgression(ProgressType, TArray<FString>{ ProgressName }, EventAttrs);
}
