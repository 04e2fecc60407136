// The summary sender: one "SessionSummary" event per summary, on the running provider for its own
// session, else on a short-lived second provider that carries the summarised session's identities.
#include "AnalyticsSessionSummarySender.h"

#include "AnalyticsVQ.h"
#include "App.h"
#include "Guid.h"

HOST_DEFINE_LOG_CATEGORY(LogAnalyticsSessionSummarySender)

namespace
{
	// How long a second provider is given to upload before it is let go.
	constexpr float SecondProviderFlushSeconds = 2.0f;
}

IAnalyticsSessionSummarySender::~IAnalyticsSessionSummarySender() = default;

FAnalyticsSessionSummarySender::FAnalyticsSessionSummarySender(IAnalyticsProviderVQ& InProvider, FPropertyFilter InPropertyFilter)
	: Provider(InProvider)
	, PropertyFilter(std::move(InPropertyFilter))
{
}

FAnalyticsSessionSummarySender::~FAnalyticsSessionSummarySender() = default;

bool FAnalyticsSessionSummarySender::SendSessionSummary(const FString& UserId, const FString& AppId, const FString& AppVersion,
	const FString& SessionId, const TArray<FAnalyticsEventAttribute>& Properties)
{
	const TArray<FAnalyticsEventAttribute> Attributes = MakeEventAttributes(Properties);

	// Containment rather than equality: the provider's text may wrap the same id (braces, say).
	if (Provider.GetSessionID().Find(SessionId, ESearchCase::IgnoreCase) != INDEX_NONE)
	{
		Provider.RecordEvent(FString(TEXT("SessionSummary")), Attributes);
	}
	else if (!SendOnSecondProvider(UserId, AppId, AppVersion, SessionId, Attributes))
	{
		return false;
	}
	HOST_LOG(LogAnalyticsSessionSummarySender, Log, TEXT("Sent summary session report for: AppId=%s SessionId=%s"), *AppId, *SessionId);
	return true;
}

TArray<FAnalyticsEventAttribute> FAnalyticsSessionSummarySender::MakeEventAttributes(const TArray<FAnalyticsEventAttribute>& Properties) const
{
	// These name the sending process and its provider, not the summarised session.
	const FAnalyticsVQ::Config& Config = Provider.GetConfig();
	TArray<FAnalyticsEventAttribute> Attributes = {
		FAnalyticsEventAttribute(TEXT("SummarySenderAppId"), Config.APIKeyVQ),
		FAnalyticsEventAttribute(TEXT("SummarySenderAppVersion"), Config.AppVersionVQ),
		FAnalyticsEventAttribute(TEXT("SummarySenderEngineVersion"), FEngineVersion::Current().ToString(EVersionComponent::Changelist)),
		FAnalyticsEventAttribute(TEXT("SummarySenderUserId"), Provider.GetUserID()),
		FAnalyticsEventAttribute(TEXT("SummarySenderSessionId"), Provider.GetSessionID()),
	};
	for (const FAnalyticsEventAttribute& Property : Properties)
	{
		if (!PropertyFilter || PropertyFilter(Property))
		{
			Attributes.Add(Property);
		}
	}
	Attributes.Sort([](const FAnalyticsEventAttribute& X, const FAnalyticsEventAttribute& Y) {
		return X.GetName().Compare(Y.GetName(), ESearchCase::IgnoreCase) < 0;
	});
	return Attributes;
}

bool FAnalyticsSessionSummarySender::SendOnSecondProvider(const FString& UserId, const FString& AppId, const FString& AppVersion,
	const FString& SessionId, const TArray<FAnalyticsEventAttribute>& Attributes) const
{
	const FAnalyticsVQ& Module = FModuleManager::LoadModuleChecked<FAnalyticsVQ>(TEXT("AnalyticsVQ"));
	TSharedPtr<IAnalyticsProviderVQ> SecondProvider = Module.CreateAnalyticsProvider(Provider.GetConfig());
	if (!SecondProvider.IsValid())
	{
		HOST_LOG(LogAnalyticsSessionSummarySender, Warning, TEXT("Summary of session %s (AppId=%s) not sent: no provider could be made from the sending provider's configuration (empty application id?)."),
			*SessionId, *AppId);
		return false;
	}

	// Text that is no GUID leaves the all-zero one.
	FGuid SessionGuid;
	FGuid::Parse(SessionId, SessionGuid);
	SecondProvider->SetUserId(UserId);
	SecondProvider->SetAppID(FString(AppId));
	SecondProvider->SetAppVersion(FString(AppVersion));
	SecondProvider->SetSessionID(SessionGuid.ToString(EGuidFormats::DigitsWithHyphensInBraces));
	SecondProvider->RecordEvent(FString(TEXT("SessionSummary")), Attributes);
	SecondProvider->BlockUntilFlushed(SecondProviderFlushSeconds);
	return true;
}
