// Delivery health of a provider: how many events were recorded, how many reached the collector,
// how many wait in the delivery spool, and how many were given up, by reason. Every event a
// provider records ends up delivered, waiting or dropped; nothing leaves uncounted.
//
// Threads: GetAnalyticsDeliveryStats may be called on any thread at any time; the counters are
// read one by one without a lock, so a snapshot taken while events flow may be a few apart.
#pragma once

#include "AnalyticsVQApi.h"
#include "IAnalyticsProviderVQ.h"

struct FAnalyticsDeliveryStats
{
	// Events that passed the record filter (both protocols).
	uint64 RecordedEvents = 0;
	// Events of payloads the collector answered with 2xx (legacy: events answered with 2xx).
	uint64 DeliveredEvents = 0;
	// Events of payloads that were written to the spool after a failed send, or left in it at exit.
	uint64 SpooledEvents = 0;
	// Events of payloads sent again from the spool (this process's or an earlier one's).
	uint64 ResentEvents = 0;
	// Events given up: the sum of the drops by reason below.
	uint64 DroppedEvents = 0;
	// Requests that ended without a 2xx answer, after the retry manager's own attempts.
	uint64 FailedRequests = 0;
	// Requests sent again from the spool.
	uint64 RetriedRequests = 0;
	// Payloads resent after a send that the collector may have received (an answer lost on the
	// way, a 5xx); the collector drops such repeats by their Idempotency-Key.
	uint64 DuplicateRisks = 0;

	// Drops by reason (events).
	uint64 DroppedSpoolFull = 0;      // the spool passed MaxSpoolMegabytes: oldest payloads first
	uint64 DroppedTooOld = 0;         // a spooled payload passed MaxSpoolAgeDays
	uint64 DroppedMemoryBound = 0;    // too many payloads waiting in memory and no spool to take them
	uint64 DroppedRefusedByHttp = 0;  // the HTTP library refused the request itself
	uint64 DroppedInvalidPayload = 0; // the collector refused the payload (a 4xx other than 408 and 429)
	uint64 DroppedSpoolOffAtExit = 0; // unsent at exit with the spool off
	uint64 DroppedSpoolError = 0;     // a spool file could not be written or read back (disk full, damage)
	uint64 DroppedLegacyFailed = 0;   // a legacy-protocol event whose request failed (it has no spool)

	// JSON-fragment attribute values that were not one JSON value and went out as strings.
	uint64 InvalidFragments = 0;
	// Bytes of payloads that delivery holds in memory now (in flight, or waiting without a spool).
	uint64 PayloadBytesInMemory = 0;
	// Spool files that could not be written or were found damaged or hostile (skipped, never trusted).
	uint64 SpoolErrors = 0;
};

// The delivery counters of a provider made by this module's factory; all zero for any other
// implementation of the interface.
ANALYTICSVQ_API FAnalyticsDeliveryStats GetAnalyticsDeliveryStats(const IAnalyticsProviderVQ& Provider);
