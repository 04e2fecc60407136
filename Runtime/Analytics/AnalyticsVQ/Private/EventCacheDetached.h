// What a merge of the event cache made outside its lock built, as the merge board keeps it until
// the cache takes it in (AnalyticsProviderVQEventCacheDetached.cpp).
//
// Threads: built by the merging thread alone; taken in under the cache's lock.
#pragma once

#include "AnalyticsProviderVQEventCache.h"
#include "EventCacheMergeBoard.h"

#include <vector>

struct FAnalyticsProviderVQEventCache::FDetachedResult
{
	// The payloads it finished, oldest first (a vector, which allocates nothing while empty).
	std::vector<FQueuedPayload> Finished;
	// The payload it left open: the one being built, when no merge began after this one.
	TArray<uint8> OpenBytes;
	TArray<FCachedEventInfo> OpenInfos;
	int32 OpenLength = 0;
};
