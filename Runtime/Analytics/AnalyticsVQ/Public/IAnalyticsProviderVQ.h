// IAnalyticsProviderVQ is the face of a provider: the game, the flow tracker and the summary
// sender all hold this interface, never the class behind it. Its calls come in four groups:
// sessions (start, end, the session ID), identity (user, application key and version, collector
// addresses), recording (RecordEvent with its filter, callbacks and default attributes) and the
// upload controls (FlushEvents, BlockUntilFlushed). Helpers such as RecordProgression or
// RecordItemPurchase only turn their arguments into an event of a fixed name and forward it, by a
// virtual call, so a subclass that overrides the call a helper forwards to changes that helper too.
//
// Threads: RecordEvent and the default-attribute calls are safe on any thread; all the rest is
// for the thread that ticks the host's core ticker. BlockUntilFlushed is the only call that waits.
#pragma once

#include "AnalyticsEventAttribute.h"
#include "AnalyticsVQ.h"
#include "AnalyticsVQApi.h"
#include "HostCore.h"

class ANALYTICSVQ_API IAnalyticsProviderVQ
{
public:
	// Called for every event that passes the record filter: name, attributes, and false.
	using FOnEventRecorded = TFunction<void(const FString& EventName, const TArray<FAnalyticsEventAttribute>& Attributes, bool bJson)>;
	// The record filter: true lets the named event through.
	using FShouldRecordEventFunction = TFunction<bool(const IAnalyticsProviderVQ& Provider, const FString& EventName)>;

	// Starts a session under a new GUID (braced, hyphenated text); returns true.
	virtual bool StartSession(const TArray<FAnalyticsEventAttribute>& Attributes);
	// Records "SessionEnd" when a session is open, flushes, and forgets the session ID.
	virtual void EndSession() = 0;
	virtual FString GetSessionID() const = 0;
	// Flushes, then takes SessionID (no-op when equal ignoring case); returns true.
	virtual bool SetSessionID(const FString& InSessionID) = 0;
	// Sends everything cached now, one payload per request.
	virtual void FlushEvents() = 0;
	// Flushes, then takes UserID, unless the command line sets the user.
	virtual void SetUserId(const FString& InUserID) = 0;
	virtual FString GetUserID() const = 0;

	// Convenience operations: each records a fixed-name event (see each name) via RecordEvent.
	virtual void RecordBuildInfo(const FString& BuildInfo);
	virtual void RecordGender(const FString& Gender);
	virtual void RecordLocation(const FString& Location);
	virtual void RecordAge(int32 Age);
	// Records EventName with Attributes through the move overload below.
	virtual void RecordEvent(const FString& EventName, const TArray<FAnalyticsEventAttribute>& Attributes);
	virtual void RecordItemPurchase(const FString& ItemId, const FString& Currency, int32 PerItemCost, int32 ItemQuantity);
	virtual void RecordItemPurchase(const FString& ItemId, int32 ItemQuantity, const TArray<FAnalyticsEventAttribute>& EventAttrs);
	virtual void RecordCurrencyPurchase(const FString& GameCurrencyType, int32 GameCurrencyAmount, const FString& RealCurrencyType, float RealMoneyCost, const FString& PaymentProvider);
	virtual void RecordCurrencyPurchase(const FString& GameCurrencyType, int32 GameCurrencyAmount, const TArray<FAnalyticsEventAttribute>& EventAttrs);
	virtual void RecordCurrencyPurchase(const FString& GameCurrencyType, int32 GameCurrencyAmount);
	virtual void RecordCurrencyGiven(const FString& GameCurrencyType, int32 GameCurrencyAmount);
	virtual void RecordCurrencyGiven(const FString& GameCurrencyType, int32 GameCurrencyAmount, const TArray<FAnalyticsEventAttribute>& EventAttrs);
	virtual void RecordGameError(const FString& Error, const TArray<FAnalyticsEventAttribute>& EventAttrs);
	virtual void RecordGameError(const FString& Error);
	// The hierarchy is joined with "." into one string attribute.
	virtual void RecordProgression(const FString& ProgressType, const TArray<FString>& ProgressHierarchy, const TArray<FAnalyticsEventAttribute>& EventAttrs);
	virtual void RecordProgression(const FString& ProgressType, const FString& ProgressName);
	virtual void RecordProgression(const FString& ProgressType, const FString& ProgressName, const TArray<FAnalyticsEventAttribute>& EventAttrs);

	virtual ~IAnalyticsProviderVQ();

	// Flushes, then takes the application key (no-op when equal ignoring case).
	virtual void SetAppID(FString&& InAppID) = 0;
	// Normalises the version ("%VERSION%", empty), then flushes and takes it unless unchanged.
	virtual void SetAppVersion(FString&& InAppVersion) = 0;
	// Ends an open session, then records "SessionStart" under InSessionID; returns true.
	virtual bool StartSession(FString&& InSessionID, const TArray<FAnalyticsEventAttribute>& Attributes) = 0;
	// False for a provider without a server, else the record filter's answer.
	virtual bool ShouldRecordEvent(const FString& EventName) const = 0;
	// Filters, runs the callbacks, then caches the event (or sends it at once, legacy protocol).
	virtual void RecordEvent(FString&& EventName, const TArray<FAnalyticsEventAttribute>& Attributes) = 0;
	// Replaces the attributes written into every later event.
	virtual void SetDefaultEventAttributes(TArray<FAnalyticsEventAttribute>&& Attributes) = 0;
	// A copy of the default attributes.
	virtual TArray<FAnalyticsEventAttribute> GetDefaultEventAttributes() const = 0;
	virtual int32 GetDefaultEventAttributeCount() const = 0;
	// A copy of default attribute Index, which must be in range.
	virtual FAnalyticsEventAttribute GetDefaultEventAttribute(int32 Index) const = 0;
	// Flushes to the old servers, then takes the new ones (no-op when equal ignoring case).
	virtual void SetAPIServers(const FString& APIServer, const TArray<FString>& AltAPIServers) = 0;
	// Adds, replaces (name ignoring case) or, for an empty value, removes an extra request header.
	virtual void SetHeader(const FString& HeaderName, const FString& HeaderValue) = 0;
	// Appends a callback; callbacks are never removed.
	virtual void AddEventRecordedCallback(const FOnEventRecorded& Callback) = 0;
	// Flushes, then blocks up to TimeoutSeconds for the requests in flight.
	virtual void BlockUntilFlushed(float TimeoutSeconds) = 0;
	// The provider's current configuration, valid while the provider lives.
	virtual const FAnalyticsVQ::Config& GetConfig() const = 0;
	// Replaces the record filter; an unbound one removes it.
	virtual void SetShouldRecordEventFunc(const FShouldRecordEventFunction& Predicate) = 0;
};
