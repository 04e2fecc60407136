// FCollectorReport: what a collector received, as readable text tables: the events per name, the
// sessions they came from, the flows and sub-flows with their times, and every "SessionSummary"
// with its attributes. Flow events are recognised by their attributes ("FlowGUID" with
// "WallTimeInSec"; "SubFlowGUID" for a sub-flow), whatever the event names a program chose. The
// report of a whole store also counts the resent uploads it dropped.
//
// Threads: pure functions over a store, which may be in use by a running server meanwhile.
#pragma once

#include "CollectorStore.h"

#include <string>
#include <vector>

// One "SessionSummary" event as it arrived.
struct FCollectorSessionSummary
{
	std::string SessionId;
	std::string ReceivedUtc;
	std::vector<FCollectorAttribute> Attributes;
};

class FCollectorReport
{
public:
	// The whole report of Store; when the store cannot be read, a line saying why.
	static std::string Render(const FCollectorStore& Store);
	// The same from events already read (in arrival order), without the count of resends.
	static std::string Render(const std::vector<FStoredEvent>& Events);
	// The same with the line "Repeats dropped: N" under the first, N resends of a stored upload.
	static std::string Render(const std::vector<FStoredEvent>& Events, int64 RepeatsDropped);

	// Every "SessionSummary" event in arrival order (empty when the store cannot be read).
	static std::vector<FCollectorSessionSummary> ReadSessionSummaries(const FCollectorStore& Store);

	// A value as the report shows it: strings as they are, other values as JSON text.
	static std::string ValueText(const nlohmann::json& Value);
};
