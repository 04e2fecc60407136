// The warning about a payload that was slow to finish or is close to the maximum size, in two
// steps: everything it says is read from the payload first, and written out afterwards, so that
// a merge made outside the cache's lock can finish a payload and warn only once it holds
// nothing of the cache's (a log output may record an event into the same cache).
//
// Threads: any; the rate limit is shared by the whole process.
#pragma once

#include "AnalyticsProviderVQEventCache.h"

#include <optional>

struct FSlowOrLargeWarning
{
	FString Headline;
	// Such payloads not warned about since the last warning.
	uint64 Suppressed = 0;
	// A line per event, at Verbose.
	TArray<FString> Lines;
};

// The warning due for a payload of Bytes and Infos finished in ElapsedSeconds; none when it is
// neither slow nor large, Warning is not logged, or the rate limit holds it back.
std::optional<FSlowOrLargeWarning> PrepareSlowOrLargeWarning(int32 MaximumPayloadSize, double ElapsedSeconds, const TArray<uint8>& Bytes,
	const TArray<FAnalyticsProviderVQEventCache::FCachedEventInfo>& Infos);
// Writes the warning's lines.
void EmitSlowOrLargeWarning(const FSlowOrLargeWarning& Warning);
