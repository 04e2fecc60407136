/*
 * Passes each session summary to the wrapped sender, then books the result: the tally grows only
 * for a summary that was handed over, while the outcome list gains an entry either way.
 */
#include "TallyingSummarySender.h"

std::string LexToString(EAnalyticsSummaryDelivery Delivery)
{
	switch (Delivery)
	{
	case EAnalyticsSummaryDelivery::Sent: return "sent";
	case EAnalyticsSummaryDelivery::Spooled: return "spooled";
	case EAnalyticsSummaryDelivery::Lost: return "lost";
	case EAnalyticsSummaryDelivery::None: break;
	}
	return "not handed over";
}

FTallyingSummarySender::FTallyingSummarySender(IAnalyticsProviderVQ& Provider, FEventTally& InTally)
	: Sender(Provider)
	, Tally(InTally)
{
}

bool FTallyingSummarySender::SendSessionSummary(const FString& UserId, const FString& AppId, const FString& AppVersion,
	const FString& SessionId, const TArray<FAnalyticsEventAttribute>& Properties)
{
	const bool bSent = Sender.SendSessionSummary(UserId, AppId, AppVersion, SessionId, Properties);
	if (bSent)
	{
		Tally.Add("SessionSummary");
		Tally.AddSession(SessionId.ToUTF8());
	}
	// Read right after the send, while the last delivery is still that of this summary.
	Outcomes.emplace_back(SessionId.ToUTF8(), Sender.GetLastDelivery());
	return bSent;
}
