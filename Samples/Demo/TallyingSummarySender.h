// The summary sender the demo gives its summary manager: the module's FAnalyticsSessionSummarySender,
// with each summary that it hands to a provider counted in the demo's tally as one recorded
// "SessionSummary" of the summarised session. That counts the summary of the running session (sent
// on the game's provider) and the late summary of a crashed one (sent on a second provider that the
// sender makes for that session) alike. It also keeps what the sender said became of each summary
// within its wait (sent, spooled or lost).
//
// Threads: as the sender it wraps: called by the summary manager on the thread that drives the core
// ticker, and blocking there for up to 2 s for each summary.
#pragma once

#include "AnalyticsSessionSummarySender.h"
#include "EventTally.h"

#include <string>
#include <utility>
#include <vector>

// "sent", "spooled", "lost" (or "not handed over").
std::string LexToString(EAnalyticsSummaryDelivery Delivery);

class FTallyingSummarySender : public IAnalyticsSessionSummarySender
{
public:
	// Sends through a new FAnalyticsSessionSummarySender over Provider, which must outlive this.
	FTallyingSummarySender(IAnalyticsProviderVQ& Provider, FEventTally& InTally);

	// Sends as the wrapped sender does; counts the summary when that reports it was handed over.
	bool SendSessionSummary(const FString& UserId, const FString& AppId, const FString& AppVersion,
		const FString& SessionId, const TArray<FAnalyticsEventAttribute>& Properties) override;

	// Each summary's session and what became of it, in the order sent.
	using FOutcomes = std::vector<std::pair<std::string, EAnalyticsSummaryDelivery>>;
	const FOutcomes& GetOutcomes() const { return Outcomes; }

private:
	FAnalyticsSessionSummarySender Sender;
	FEventTally& Tally;
	FOutcomes Outcomes;
};
