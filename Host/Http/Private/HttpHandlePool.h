// The libcurl easy handles that the worker keeps between transfers, per host. A handle that is
// used again skips libcurl's set-up of a new one and keeps what libcurl caches per handle for that
// host (TLS sessions among them); connections themselves live in the multi handle either way. A
// handle goes back reset to libcurl's defaults, so nothing of one transfer (headers, body, verb,
// timeouts, callbacks) reaches the next; every transfer sets all its options anew.
//
// Threads: the worker thread only.
#pragma once

#include "HostCore.h"

#include <string>
#include <vector>

typedef void CURL;

class FHttpHandlePool
{
public:
	// Keeps at most Capacity idle handles in all (the oldest goes first).
	explicit FHttpHandlePool(int32 InCapacity) : Capacity(InCapacity) {}
	~FHttpHandlePool() { Clear(); }
	FHttpHandlePool(const FHttpHandlePool&) = delete;
	FHttpHandlePool& operator=(const FHttpHandlePool&) = delete;

	// An idle handle last used for HostKey, else a new one; null when libcurl cannot make one.
	CURL* Take(const std::string& HostKey);
	// Takes back a handle that no multi handle holds any more (null is ignored): reset and kept
	// for HostKey, or freed when the pool is full.
	void Give(std::string HostKey, CURL* Easy);
	// Frees every idle handle.
	void Clear();
	int32 Num() const { return int32(Idle.size()); }

private:
	struct FIdle
	{
		std::string HostKey;
		CURL* Easy;
	};

	const int32 Capacity;
	std::vector<FIdle> Idle;
};
