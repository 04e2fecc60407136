// What the collector's store gives back when read: an event with the identity of its request, a
// request as it arrived, and a session with its counts.
//
// Threads: plain values.
#pragma once

#include "CollectorRequest.h"

#include <optional>
#include <string>

struct FStoredEvent
{
	int64 Id = 0;
	int64 RequestId = 0;
	// "YYYY-MM-DDTHH:MM:SS.mmmZ", the time its request arrived.
	std::string ReceivedUtc;
	ECollectorProtocol Protocol = ECollectorProtocol::Collector;
	std::string SessionId;
	std::string AppId;
	std::string AppVersion;
	std::string UserId;
	std::optional<std::string> AppEnvironment;
	std::optional<std::string> UploadType;
	FCollectorEvent Event;

	// The first attribute named Name (exact match), or null when there is none.
	const nlohmann::json* FindAttribute(const std::string& Name) const;
};

// One request as stored, for showing what arrived.
struct FStoredRequest
{
	int64 Id = 0;
	std::string ReceivedUtc;
	ECollectorProtocol Protocol = ECollectorProtocol::Collector;
	int64 EventCount = 0;
	// As FCollectorRequest::Raw; null in a database made before bodies were kept.
	std::optional<std::string> Body;
};

// One session: the events whose session IDs are equal but for ASCII case, with the identity of the
// first of them.
struct FStoredSession
{
	std::string SessionId;
	std::string AppId;
	std::string AppVersion;
	std::string UserId;
	std::optional<std::string> AppEnvironment;
	int64 Events = 0;
	int64 Requests = 0;
	// Resends dropped of the requests that carried this session's events.
	int64 RepeatsDropped = 0;
	std::string FirstReceived;
	std::string LastReceived;
};
