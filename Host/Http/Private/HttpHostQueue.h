// Limits how many transfers run at once against one host (scheme, host and port): the rest wait
// in arrival order and start as running ones end. libcurl can queue by itself, but in the version
// we build against a transfer queued there can sit until the next poll timeout, so the worker
// queues before handing transfers to libcurl.
//
// Threads: the worker thread only.
#pragma once

#include "HttpTransfer.h"

#include <deque>
#include <unordered_map>

class FHttpHostQueue
{
public:
	// Limit 0 lets every transfer run at once.
	explicit FHttpHostQueue(int32 InLimit) : Limit(InLimit) {}

	// True when Transfer may start now (it holds a place of its host); false when it now waits.
	bool Admit(const TSharedPtr<FHttpTransfer>& Transfer);
	// Gives back the place of an admitted transfer that ended. Returns the next waiting transfer
	// of that host, which now holds the place, or null.
	TSharedPtr<FHttpTransfer> Release(const FHttpTransfer& Transfer);
	// Takes Transfer out of its wait; false when it was not waiting.
	bool RemoveWaiting(const FHttpTransfer& Transfer);
	// Takes every waiting transfer out, in arrival order per host.
	std::vector<TSharedPtr<FHttpTransfer>> TakeAllWaiting();

private:
	struct FHost
	{
		int32 Running = 0;
		std::deque<TSharedPtr<FHttpTransfer>> Waiting;
	};

	const int32 Limit;
	std::unordered_map<std::string, FHost> Hosts;
};
