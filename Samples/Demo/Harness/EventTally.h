// What the demo recorded: the number of events per name and the sessions they belong to, for the
// report to compare with what the collector received. A provider feeds it through its
// event-recorded callback, which sees every event that passes the provider's filter, from any
// thread. Session summaries are counted where they leave the summary manager instead (see
// FSessionWatch), because a summary of another session goes through a provider of the sender's
// own.
//
// Threads: every operation may be called on any thread; the callback keeps the tally's state
// alive for as long as the provider holds it.
#pragma once

#include "HostMutex.h"
#include "IAnalyticsProviderVQ.h"

#include <map>
#include <memory>
#include <set>
#include <string>

class FEventTally
{
public:
	FEventTally();

	// An event-recorded callback for a provider that counts each event but "SessionSummary".
	IAnalyticsProviderVQ::FOnEventRecorded MakeCounter() const;

	// Counts Count events named EventName.
	void Add(const std::string& EventName, int64 Count = 1);
	// Notes a session whose events belong to this run.
	void AddSession(const std::string& SessionId);
	// Adds every count and session of Other.
	void Merge(const FEventTally& Other);

	std::map<std::string, int64> GetCounts() const;
	std::set<std::string> GetSessions() const;

	// The tally as lines "recorded <count> <name>" and "session <id>", and back, so that a child
	// process can tell its parent what it recorded. ReadLine returns false for any other line.
	std::string ToLines() const;
	bool ReadLine(const std::string& Line);

private:
	struct FState
	{
		FMutex Lock;
		std::map<std::string, int64> Counts GUARDED_BY(Lock);
		std::set<std::string> Sessions GUARDED_BY(Lock);
	};

	std::shared_ptr<FState> State;
};
