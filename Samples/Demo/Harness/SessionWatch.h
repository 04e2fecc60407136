// What the run watches of one game session, through the two hooks of FGameSessionSettings: every
// event its provider records is counted in the run's tally, and every summary its manager hands
// over is counted as one recorded "SessionSummary" of the summarised session, whichever provider
// the module's sender records it on (the game's own, or a second one for a crashed session). The
// watch also keeps what the sender said became of each summary (sent, spooled or lost).
//
// Threads: Watch and the outcomes belong to the thread that drives the core ticker; the event
// callback runs on any thread and only touches the tally, which allows it.
#pragma once

#include "EventTally.h"
#include "GameSession.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

// "sent", "spooled", "lost" (or "not handed over").
std::string LexToString(EAnalyticsSummaryDelivery Delivery);

class FSessionWatch
{
public:
	// Each summary's session and what became of it, in the order sent.
	using FOutcomes = std::vector<std::pair<std::string, EAnalyticsSummaryDelivery>>;

	// Counts into Tally, which must outlive every session watched.
	explicit FSessionWatch(FEventTally& InTally);

	// Settings with both hooks set to this watch.
	FGameSessionSettings Watch(FGameSessionSettings Settings);
	// Notes Session's id among the run's sessions.
	void Started(const FGameSession& Session);

	const FOutcomes& GetSummaryOutcomes() const { return *Outcomes; }
	// The outcomes as lines "vq-demo: the summary of session <id>: sent" to standard output.
	void PrintSummaryOutcomes() const;

private:
	FEventTally& Tally;
	std::shared_ptr<FOutcomes> Outcomes;
};
