// The collector's JSON documents, as its endpoints serve them and `report --json` prints them:
// the sessions with the delivery health of the store, one session's events, flows, summary and
// raw payloads, and both together for a whole store. Times are "YYYY-MM-DDTHH:MM:SS.mmmZ" as
// stored; an event's recorded time is its request's arrival less the event's date offset (null
// for the legacy protocol, which sends none). Flows are recognised as FCollectorReport does.
//
// Threads: pure functions over a store, which a running server may be writing meanwhile.
#pragma once

#include "CollectorStore.h"

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>
#include <vector>

// Requests refused since a collector started, by reason ("too large", "bad request", ...).
using FCollectorRefusals = std::map<std::string, uint64>;

class FCollectorJson
{
public:
	// {"sessions":[Session...],"delivery":{"requests","events","repeats_dropped","refused"}}; the
	// counts are the store's, the refusals those given. False with the reason when unreadable.
	static bool Sessions(const FCollectorStore& Store, const FCollectorRefusals& Refused, nlohmann::json& Out, std::string& OutError);

	// {"session","events","flows","summary","payloads"} of the session SessionId (matched without
	// regard to ASCII case); null when no event has that session. False when unreadable.
	static bool Session(const FCollectorStore& Store, const std::string& SessionId, nlohmann::json& Out, std::string& OutError);

	// What Sessions gives plus "details": the document of Session for each session, in order.
	static bool Everything(const FCollectorStore& Store, const FCollectorRefusals& Refused, nlohmann::json& Out, std::string& OutError);

	// The flows among Events (arrival order): each flow with its sub-flows; a sub-flow whose flow
	// event never came sits under a flow entry whose start, seconds and success are null.
	static nlohmann::json Flows(const std::vector<FStoredEvent>& Events);

	// ReceivedUtc less DateOffset ("+HH:MM:SS.mmm"); nullopt when either cannot be read.
	static std::optional<std::string> RecordedUtc(const std::string& ReceivedUtc, const std::optional<std::string>& DateOffset);

	// Text of Document for an answer or a file: UTF-8, invalid bytes replaced.
	static std::string Dump(const nlohmann::json& Document, int Indent = -1);
};
