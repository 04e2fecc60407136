/*
 * Wraps the module's summary sender so that a summary handed to a provider is tallied and its
 * outcome recorded. Watch puts two hooks into a session's settings; when the second one is called,
 * it builds a wrapper that writes to the same tally and outcome list as the watch.
 * PrintSummaryOutcomes therefore has lines to show only once summaries have gone through such a
 * wrapper.
 */
#include "SessionWatch.h"

#include <iostream>

namespace
{
	// The module's sender, with each summary it hands to a provider counted and its outcome kept.
	class FTallyingSummarySender : public IAnalyticsSessionSummarySender
	{
	public:
		FTallyingSummarySender(IAnalyticsProviderVQ& Provider, FEventTally& InTally, std::shared_ptr<FSessionWatch::FOutcomes> InOutcomes)
			: Sender(Provider)
			, Tally(InTally)
			, Outcomes(std::move(InOutcomes))
		{
		}

		bool SendSessionSummary(const FString& UserId, const FString& AppId, const FString& AppVersion, const FString& SessionId,
			const TArray<FAnalyticsEventAttribute>& Properties) override
		{
			const bool bSent = Sender.SendSessionSummary(UserId, AppId, AppVersion, SessionId, Properties);
			if (bSent)
			{
				Tally.Add("SessionSummary");
				Tally.AddSession(SessionId.ToUTF8());
			}
			// Recorded even when the send failed, so such a summary still shows among the outcomes
			// though the tally leaves it out.
			Outcomes->emplace_back(SessionId.ToUTF8(), Sender.GetLastDelivery());
			return bSent;
		}

	private:
		FAnalyticsSessionSummarySender Sender;
		FEventTally& Tally;
		// Shared with the watch, so the list lives as long as either holds it.
		std::shared_ptr<FSessionWatch::FOutcomes> Outcomes;
	};
}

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

FSessionWatch::FSessionWatch(FEventTally& InTally)
	: Tally(InTally)
	, Outcomes(std::make_shared<FOutcomes>())
{
}

FGameSessionSettings FSessionWatch::Watch(FGameSessionSettings Settings)
{
	Settings.OnEventRecorded = Tally.MakeCounter();
	// The lambda captures this, so the watch must stay in place until the last call of the hook.
	Settings.MakeSummarySender = [this](IAnalyticsProviderVQ& Provider) -> TSharedPtr<IAnalyticsSessionSummarySender> {
		return MakeShared<FTallyingSummarySender>(Provider, Tally, Outcomes);
	};
	return Settings;
}

void FSessionWatch::Started(const FGameSession& Session)
{
	if (Session.IsValid())
	{
		Tally.AddSession(Session.GetSessionId().ToUTF8());
	}
}

void FSessionWatch::PrintSummaryOutcomes() const
{
	for (const auto& [SessionId, Delivery] : *Outcomes)
	{
		std::cout << "vq-demo: the summary of session " << SessionId << ": " << LexToString(Delivery) << "\n";
	}
}
