// What the event cache tells a journal that keeps its payloads outside the process's memory
// (the delivery spool's file of the payload being built): each event as it lands in the payload,
// and the end of each payload.
//
// Threads: both calls come with the cache's lock held, on whichever thread caches the event or
// finishes the payload. They must not call back into the cache and should not block for long.
#pragma once

#include "DateTime.h"

class IEventCacheJournal
{
public:
	// The event just written into Payload (the whole payload so far) at [From, To): the payload's
	// text now ends at To; its 13-byte age field is at AgeIndex; it happened at Time.
	virtual void OnEventAdded(const uint8* Payload, int32 From, int32 To, int32 AgeIndex, FDateTime Time) = 0;
	// The payload of Length bytes and NumEvents events is finished. Returns the ticket under which
	// the journal keeps it (0 when it keeps nothing of it).
	virtual uint64 OnPayloadFinished(int32 Length, int32 NumEvents) = 0;

protected:
	~IEventCacheJournal() = default;
};
