// Decides, for each request the collector receives, whether to answer it honestly, with an
// injected failure status, or not at all, from the fault settings. The decisions depend only on
// the request's number and the seed, so a run can be repeated.
//
// Threads: Next may be called on any thread; a lock gives out the numbers and the generator's draws
// together, so the n-th request always gets the n-th draw.
#pragma once

#include "CollectorSettings.h"
#include "HostMutex.h"

#include <random>

enum class ECollectorFault : uint8
{
	None,
	// Answer with the failure status and store nothing.
	Fail,
	// Close the connection without an answer and store nothing.
	Drop,
};

struct FCollectorDecision
{
	// Counts from 1 over every request of both protocols.
	uint64 RequestNumber = 0;
	ECollectorFault Fault = ECollectorFault::None;
};

class FCollectorFaults
{
public:
	explicit FCollectorFaults(const FCollectorFaultSettings& InSettings);

	// Numbers the next request and decides what happens to it. Call once per request.
	FCollectorDecision Next();

	const FCollectorFaultSettings& GetSettings() const { return Settings; }

private:
	const FCollectorFaultSettings Settings;
	FMutex Lock;
	std::mt19937 Generator GUARDED_BY(Lock);
	uint64 Requests GUARDED_BY(Lock) = 0;
};
