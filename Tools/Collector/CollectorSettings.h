// The settings of a development collector: where it listens, where it keeps what it receives, how
// much it accepts, and which faults it injects on purpose so that a sender's handling of a failing
// collector can be shown with a real server.
//
// Threads: plain values; a server copies them when it is made and never changes them.
#pragma once

#include "CoreTypes.h"

#include <string>

struct FCollectorFaultSettings
{
	// Every FailEvery-th request (counted from 1 over both protocols) is answered with FailStatus
	// and not stored; 0 turns this off.
	uint32 FailEvery = 0;
	// The share (0 to 1) of requests answered with FailStatus and not stored, drawn from a
	// generator seeded with Seed, so the same seed fails the same requests.
	double FailShare = 0.0;
	uint32 Seed = 1;
	// The status of an injected failure (200 to 599).
	int32 FailStatus = 503;
	// Every answer, injected or not, leaves this many milliseconds late.
	uint32 DelayMs = 0;
	// Every DropEvery-th request is not stored and its connection is closed without an answer;
	// 0 turns this off. A request both dropped and failed is dropped.
	uint32 DropEvery = 0;
};

struct FCollectorSettings
{
	// The loopback port to listen on; 0 picks a free one (FCollectorServer::GetPort tells which).
	int32 Port = 0;
	// The SQLite database: a file path, or ":memory:" for a database that lives with the server.
	std::string DatabasePath = ":memory:";
	// A request whose body is larger than this gets 413 and is not read.
	uint64 MaxBodyBytes = 4 * 1024 * 1024;
	// Connections served at the same time; one more is answered 503 at once and closed.
	int32 MaxConnections = 16;
	// Seconds an idle kept-alive connection stays open; Stop waits this long for one at most, so
	// it is short.
	int32 KeepAliveSeconds = 1;
	// Milliseconds a connection has to deliver one whole request (line, headers and body), counted
	// from the request's first byte; a slower one is answered 408 and closed, so that a client that
	// sends a byte now and then cannot hold a place. The wait for that first byte is bounded by
	// KeepAliveSeconds.
	uint32 RequestTimeoutMs = 10000;
	// Writes one log line per request answered (method, path, events stored, status).
	bool bLogRequests = false;
	FCollectorFaultSettings Faults;
};

// Checks the ranges above; false with the reason for the first value out of range.
bool ValidateCollectorSettings(const FCollectorSettings& Settings, std::string& OutReason);
