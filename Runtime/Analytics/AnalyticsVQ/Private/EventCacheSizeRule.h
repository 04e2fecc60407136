// The size rule of the event cache's payloads, which the merges under the cache's lock and those
// made outside it apply alike.
//
// Threads: any; pure functions.
#pragma once

#include "HostString.h"

namespace EventCacheSizeRule
{
	// True when an event of Estimate bytes would take a payload of Length bytes past Maximum (with
	// a tenth to spare): the payload is finished first.
	inline bool WouldOverflow(int32 Length, int64 Estimate, int32 Maximum)
	{
		return Length + 11 * Estimate / 10 > Maximum;
	}

	// The VeryVerbose line that says so, for the event whose encoded text is Text (its head
	// ending at HeadEnd).
	FString OverflowLine(const uint8* Text, int32 HeadEnd, int32 Maximum, int32 Length, int64 Estimate);
}
