// The counts a running collector keeps of the requests it was sent.
//
// Threads: a plain value; the server hands out copies taken under its lock.
#pragma once

#include "CollectorJson.h"
#include "CoreTypes.h"

// What happened to the requests so far, counted since Start.
struct FCollectorStats
{
	uint64 Requests = 0;       // requests that reached one of the two protocol paths
	uint64 StoredRequests = 0; // answered 200 and stored
	uint64 StoredEvents = 0;
	uint64 RepeatsDropped = 0; // answered 200 but not stored: its Idempotency-Key was stored before
	uint64 Refused = 0;        // 400: the request broke the protocol
	uint64 InjectedFailures = 0;
	uint64 Dropped = 0;        // closed without an answer on purpose
	uint64 StoreErrors = 0;    // 500: the database did not take the request
	uint64 OverLimit = 0;      // 413 for a large body, 503 for a connection over the limit
	uint64 TimedOut = 0;       // closed because the request did not arrive whole in time
	// Every request not stored, by reason: "bad request", "too large", "too many connections",
	// "too slow", "injected failure", "dropped on purpose", "store error".
	FCollectorRefusals RefusedByReason;
};
