#include "TallyingSummarySender.h"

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
	return bSent;
}
