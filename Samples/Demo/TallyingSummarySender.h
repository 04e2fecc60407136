// The summary sender the demo gives its summary manager: the module's FAnalyticsSessionSummarySender,
// with each summary that it hands to a provider counted in the demo's tally as one recorded
// "SessionSummary" of the summarised session. That counts the summary of the running session (sent
// on the game's provider) and the late summary of a crashed one (sent on a second provider that the
// sender makes for that session) alike.
//
// Threads: as the sender it wraps: called by the summary manager on the thread that drives the core
// ticker, and blocking there for up to 2 s when it sends a summary of another session.
#pragma once

#include "AnalyticsSessionSummarySender.h"
#include "EventTally.h"

class FTallyingSummarySender : public IAnalyticsSessionSummarySender
{
public:
	// Sends through a new FAnalyticsSessionSummarySender over Provider, which must outlive this.
	FTallyingSummarySender(IAnalyticsProviderVQ& Provider, FEventTally& InTally);

	// Sends as the wrapped sender does; counts the summary when that reports it was handed over.
	bool SendSessionSummary(const FString& UserId, const FString& AppId, const FString& AppVersion,
		const FString& SessionId, const TArray<FAnalyticsEventAttribute>& Properties) override;

private:
	FAnalyticsSessionSummarySender Sender;
	FEventTally& Tally;
};
