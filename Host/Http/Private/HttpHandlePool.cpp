/*
 * Idle handles sit in one vector ordered by return: Give appends at the back and evicts from the
 * front, while Take searches from the back.
 */
#include "HttpHandlePool.h"

#include <curl/curl.h>

CURL* FHttpHandlePool::Take(const std::string& HostKey)
{
	// The most recently returned handle of the host first: its caches are the warmest.
	for (size_t Index = Idle.size(); Index-- > 0;)
	{
		if (Idle[Index].HostKey == HostKey)
		{
			CURL* Easy = Idle[Index].Easy;
			Idle.erase(Idle.begin() + std::ptrdiff_t(Index));
			return Easy;
		}
	}
	return curl_easy_init();
}

void FHttpHandlePool::Give(std::string HostKey, CURL* Easy)
{
	if (!Easy)
	{
		return;
	}
	// Without this exit, a capacity of 0 would reach front() on an empty vector below.
	if (Capacity <= 0)
	{
		curl_easy_cleanup(Easy);
		return;
	}
	curl_easy_reset(Easy);
	if (int32(Idle.size()) >= Capacity)
	{
		curl_easy_cleanup(Idle.front().Easy);
		Idle.erase(Idle.begin());
	}
	Idle.push_back({ std::move(HostKey), Easy });
}

void FHttpHandlePool::Clear()
{
	for (const FIdle& Each : Idle)
	{
		curl_easy_cleanup(Each.Easy);
	}
	Idle.clear();
}
