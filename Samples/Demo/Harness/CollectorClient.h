// What a collector received, read back through its JSON endpoints with the host's HTTP library:
// GET /api/sessions for each session's figures (events, requests, repeats dropped by
// Idempotency-Key), and GET /api/sessions/<id> for a session's events in arrival order. Only the
// sessions of the run are read, so a collector that other runs filled answers for this one alone.
//
// Threads: any thread but the HTTP library's own; each call blocks until its answers came (at most
// 30 s a request).
#pragma once

#include "HostCore.h"

#include <nlohmann/json.hpp>

#include <set>
#include <string>
#include <vector>

struct FArrivedSession
{
	std::string SessionId;
	std::string AppId;
	std::string AppVersion;
	std::string UserId;
	int64 Events = 0;
	int64 Requests = 0;
	int64 RepeatsDropped = 0;
};

struct FArrivedEvent
{
	std::string SessionId;
	std::string Name;
	std::string ReceivedUtc;
	// [[name, value], ...], each value the JSON value that arrived.
	nlohmann::json Attributes = nlohmann::json::array();

	// The value of the attribute Name; null when the event has none.
	const nlohmann::json* FindAttribute(const std::string& Name) const;
};

struct FArrivals
{
	// The run's sessions that the collector knows, in its order.
	std::vector<FArrivedSession> Sessions;
	// Their events, session by session, each session's in arrival order.
	std::vector<FArrivedEvent> Events;
};

class FCollectorClient
{
public:
	// BaseUrl: the collector's address as providers are given it ("http://127.0.0.1:8080/").
	explicit FCollectorClient(std::string BaseUrl);

	// What arrived for the sessions SessionIds (compared without regard to ASCII case). False with
	// the reason when the collector cannot be asked or its answer cannot be read.
	bool Read(const std::set<std::string>& SessionIds, FArrivals& Out, std::string& OutError) const;
	// Asks until Expected events of those sessions arrived or TimeoutSeconds passed; false then,
	// or when the collector cannot be asked.
	bool WaitForEvents(int64 Expected, const std::set<std::string>& SessionIds, double TimeoutSeconds) const;

private:
	bool ReadSessions(const std::set<std::string>& SessionIds, std::vector<FArrivedSession>& Out, std::string& OutError) const;
	bool ReadEvents(const std::string& SessionId, std::vector<FArrivedEvent>& Out, std::string& OutError) const;

	std::string BaseUrl;
};

// A value as the demo's report shows it: strings as they are, other values as JSON text.
std::string ValueText(const nlohmann::json& Value);
