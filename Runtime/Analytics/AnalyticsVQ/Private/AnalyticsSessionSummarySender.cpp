// The summary sender: one "SessionSummary" event per summary, on the running provider for its own
// session, else on a short-lived second provider that carries the summarised session's identities;
// then a bounded wait for the upload, judged by the provider's delivery counters.
#include "AnalyticsSessionSummarySender.h"

#include "AnalyticsVQ.h"
#include "App.h"
#include "DeliveryTypes.h"
#include "Guid.h"

HOST_DEFINE_LOG_CATEGORY(LogAnalyticsSessionSummarySender)

namespace
{
	// How long a provider is given to upload a summary.
	constexpr float FlushSeconds = 2.0f;

	// The application key names the game's account at the collector. This category shows
	// Verbose by default, so a player's log gets the key only at VeryVerbose: Before, the key,
	// After, or nothing.
	FString AppIdTag(const TCHAR* Before, const FString& AppId, const TCHAR* After)
	{
		return HOST_LOG_ACTIVE(LogAnalyticsSessionSummarySender, VeryVerbose) ? FString(Before) + AppId + After : FString();
	}

	struct FDropCounter
	{
		uint64 FAnalyticsDeliveryStats::*Events;
		EDeliveryDrop Reason;
	};
	constexpr FDropCounter DropCounters[] = {
		{ &FAnalyticsDeliveryStats::DroppedInvalidPayload, EDeliveryDrop::InvalidPayload },
		{ &FAnalyticsDeliveryStats::DroppedRefusedByHttp, EDeliveryDrop::RefusedByHttp },
		{ &FAnalyticsDeliveryStats::DroppedLegacyFailed, EDeliveryDrop::LegacyFailed },
		{ &FAnalyticsDeliveryStats::DroppedSpoolError, EDeliveryDrop::SpoolError },
		{ &FAnalyticsDeliveryStats::DroppedMemoryBound, EDeliveryDrop::MemoryBound },
		{ &FAnalyticsDeliveryStats::DroppedSpoolFull, EDeliveryDrop::SpoolFull },
		{ &FAnalyticsDeliveryStats::DroppedTooOld, EDeliveryDrop::TooOld },
		{ &FAnalyticsDeliveryStats::DroppedSpoolOffAtExit, EDeliveryDrop::SpoolOffAtExit },
	};

	// Whether a payload of Used that got no answer is kept on disk (else it waits in memory).
	bool KeepsPayloadsOnDisk(const IAnalyticsProviderVQ& Used)
	{
		return FDeliverySettings::FromConfig().bEnabled && !Used.GetConfig().UseLegacyProtocol;
	}

	// Which of the identities handed with a summary of the running session differ from the
	// provider's (ignoring case, as the provider's setters do); empty when none does.
	FString DifferingIdentities(const IAnalyticsProviderVQ& Provider, const FString& UserId, const FString& AppId, const FString& AppVersion)
	{
		const FAnalyticsVQ::Config& Config = Provider.GetConfig();
		const std::pair<bool, const TCHAR*> Checks[] = {
			{ UserId != Provider.GetUserID(), TEXT("user id") },
			{ AppId != Config.APIKeyVQ, TEXT("app id") },
			{ AppVersion != Config.AppVersionVQ, TEXT("app version") },
		};
		FString Which;
		for (const auto& [bDiffers, Name] : Checks)
		{
			if (bDiffers)
			{
				Which += Which.IsEmpty() ? FString(Name) : FString(TEXT(", ")) + Name;
			}
		}
		return Which;
	}

	void AddDeliveryStats(const FAnalyticsDeliveryStats& Stats, TArray<FAnalyticsEventAttribute>& Out)
	{
		const std::pair<const TCHAR*, uint64> Counters[] = {
			{ TEXT("DeliveryRecordedEvents"), Stats.RecordedEvents }, { TEXT("DeliveryDeliveredEvents"), Stats.DeliveredEvents },
			{ TEXT("DeliverySpooledEvents"), Stats.SpooledEvents }, { TEXT("DeliveryResentEvents"), Stats.ResentEvents },
			{ TEXT("DeliveryDroppedEvents"), Stats.DroppedEvents }, { TEXT("DeliveryFailedRequests"), Stats.FailedRequests },
			{ TEXT("DeliveryRetriedRequests"), Stats.RetriedRequests }, { TEXT("DeliveryDuplicateRisks"), Stats.DuplicateRisks },
		};
		for (const auto& [Name, Value] : Counters)
		{
			Out.Add(FAnalyticsEventAttribute(FString(Name), Value));
		}
	}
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
	LastDelivery = EAnalyticsSummaryDelivery::None;
	LastLossReason.Empty();
	// Containment rather than equality: the provider's text may wrap the same id (braces, say).
	const bool bOwnSession = Provider.GetSessionID().Find(SessionId, ESearchCase::IgnoreCase) != INDEX_NONE;
	const TArray<FAnalyticsEventAttribute> Attributes = MakeEventAttributes(Properties, bOwnSession);
	if (bOwnSession)
	{
		// Values stay out of the line: they are identifiers.
		const FString Which = DifferingIdentities(Provider, UserId, AppId, AppVersion);
		if (!Which.IsEmpty())
		{
			HOST_LOG(LogAnalyticsSessionSummarySender, Warning,
				TEXT("The summary of the running session goes out under its provider's identity, which differs from the one the summary manager was given (and a summary sent after a crash would carry) in: %s. Give the manager the provider's identities."),
				*Which);
		}
		SendOnOwnProvider(Attributes);
	}
	else if (!SendOnSecondProvider(UserId, AppId, AppVersion, SessionId, Attributes))
	{
		return false;
	}
	LogOutcome(AppId, SessionId);
	return true;
}

TArray<FAnalyticsEventAttribute> FAnalyticsSessionSummarySender::MakeEventAttributes(const TArray<FAnalyticsEventAttribute>& Properties,
	bool bOwnSession) const
{
	// Who sends: this process and its provider, which need not be the session summed up.
	const FAnalyticsVQ::Config& Config = Provider.GetConfig();
	TArray<FAnalyticsEventAttribute> Attributes = {
		FAnalyticsEventAttribute(TEXT("SummarySenderAppId"), Config.APIKeyVQ),
		FAnalyticsEventAttribute(TEXT("SummarySenderAppVersion"), Config.AppVersionVQ),
		FAnalyticsEventAttribute(TEXT("SummarySenderEngineVersion"), FEngineVersion::Current().ToString(EVersionComponent::Changelist)),
		FAnalyticsEventAttribute(TEXT("SummarySenderUserId"), Provider.GetUserID()),
		FAnalyticsEventAttribute(TEXT("SummarySenderSessionId"), Provider.GetSessionID()),
	};
	// Another session's summary would carry counters of this process, not of that session.
	if (bIncludeDeliveryStats && bOwnSession)
	{
		AddDeliveryStats(GetAnalyticsDeliveryStats(Provider), Attributes);
	}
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

void FAnalyticsSessionSummarySender::SendOnOwnProvider(const TArray<FAnalyticsEventAttribute>& Attributes)
{
	const FAnalyticsDeliveryStats Before = GetAnalyticsDeliveryStats(Provider);
	Provider.RecordEvent(FString(TEXT("SessionSummary")), Attributes);
	Provider.BlockUntilFlushed(FlushSeconds);
	NoteDelivery(Provider, Before, true);
}

bool FAnalyticsSessionSummarySender::SendOnSecondProvider(const FString& UserId, const FString& AppId, const FString& AppVersion,
	const FString& SessionId, const TArray<FAnalyticsEventAttribute>& Attributes)
{
	const FAnalyticsVQ& Module = FModuleManager::LoadModuleChecked<FAnalyticsVQ>(TEXT("AnalyticsVQ"));
	TSharedPtr<IAnalyticsProviderVQ> SecondProvider = Module.CreateAnalyticsProvider(Provider.GetConfig());
	if (!SecondProvider.IsValid())
	{
		HOST_LOG(LogAnalyticsSessionSummarySender, Warning, TEXT("Summary of session %s%s not sent: no provider could be made from the sending provider's configuration (empty application id?)."),
			*SessionId, *AppIdTag(TEXT(" (AppId="), AppId, TEXT(")")));
		return false;
	}

	// Text that is no GUID leaves the all-zero one.
	FGuid SessionGuid;
	FGuid::Parse(SessionId, SessionGuid);
	SecondProvider->SetUserId(UserId);
	SecondProvider->SetAppID(FString(AppId));
	SecondProvider->SetAppVersion(FString(AppVersion));
	SecondProvider->SetSessionID(SessionGuid.ToString(EGuidFormats::DigitsWithHyphensInBraces));
	const FAnalyticsDeliveryStats Before = GetAnalyticsDeliveryStats(*SecondProvider);
	SecondProvider->RecordEvent(FString(TEXT("SessionSummary")), Attributes);
	SecondProvider->BlockUntilFlushed(FlushSeconds);
	NoteDelivery(*SecondProvider, Before, false);
	return true;
}

void FAnalyticsSessionSummarySender::NoteDelivery(const IAnalyticsProviderVQ& Used, const FAnalyticsDeliveryStats& Before, bool bProviderStays)
{
	const FAnalyticsDeliveryStats After = GetAnalyticsDeliveryStats(Used);
	LastDelivery = EAnalyticsSummaryDelivery::Lost;
	if (After.RecordedEvents == Before.RecordedEvents)
	{
		LastLossReason = TEXT("the provider did not record it (no server address, or its record filter)");
		return;
	}
	// The counters are the provider's, so a drop or a success of another payload in the same
	// wait is taken for the summary's: a drop counts first, then a failed first send.
	for (const FDropCounter& Counter : DropCounters)
	{
		if (After.*Counter.Events > Before.*Counter.Events)
		{
			LastLossReason = LexToString(Counter.Reason);
			return;
		}
	}
	// Settled: a 2xx came and nothing is in flight or held. Without a failure the wait sends all
	// that waits, so the summary went too; after one, only when everything recorded is delivered.
	const bool bSettled = After.DeliveredEvents > Before.DeliveredEvents && After.PayloadBytesInMemory == 0;
	const bool bNoFailure = After.FailedRequests == Before.FailedRequests;
	const bool bAllDelivered = After.RecordedEvents == After.DeliveredEvents + After.DroppedEvents;
	if (bSettled && (bNoFailure || bAllDelivered))
	{
		LastDelivery = EAnalyticsSummaryDelivery::Sent;
		return;
	}
	// No answer within the wait: without a spool file, a provider that goes now takes it along.
	if (!bProviderStays && !KeepsPayloadsOnDisk(Used))
	{
		LastLossReason = TEXT("no answer came within the wait, and no delivery spool keeps it");
		return;
	}
	LastDelivery = EAnalyticsSummaryDelivery::Spooled;
}

void FAnalyticsSessionSummarySender::LogOutcome(const FString& AppId, const FString& SessionId) const
{
	switch (LastDelivery)
	{
	case EAnalyticsSummaryDelivery::Sent:
		HOST_LOG(LogAnalyticsSessionSummarySender, Log, TEXT("Sent summary session report for: %sSessionId=%s"), *AppIdTag(TEXT("AppId="), AppId, TEXT(" ")), *SessionId);
		break;
	case EAnalyticsSummaryDelivery::Spooled:
		HOST_LOG(LogAnalyticsSessionSummarySender, Log, TEXT("Spooled summary session report for: %sSessionId=%s (no 2xx answer within %.0f s; it waits for a later resend)"),
			*AppIdTag(TEXT("AppId="), AppId, TEXT(" ")), *SessionId, double(FlushSeconds));
		break;
	case EAnalyticsSummaryDelivery::Lost:
	case EAnalyticsSummaryDelivery::None:
		HOST_LOG(LogAnalyticsSessionSummarySender, Warning, TEXT("Lost summary session report for: %sSessionId=%s: %s."), *AppIdTag(TEXT("AppId="), AppId, TEXT(" ")),
			*SessionId, *LastLossReason);
		break;
	}
}
