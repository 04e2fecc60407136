// One scenario of the simulation: every child fills its spool against the collector while it is
// down (seed children, run 25 at a time), then the herd children start on those spools with the
// collector still down, the collector comes up after DownSeconds (answering everything, or
// throttled with 429 and Retry-After past a budget), the simulation waits until the backlog has
// drained (every spooled event stored once, and no request for 3 s carrying events that waited),
// measures the children's steady live traffic for SteadySeconds more, and stops the children,
// which tell their delivery counters.
//
// Threads: runs on the simulator's main thread; the collector serves on threads of its own.
#pragma once

#include "HerdCollector.h"
#include "HerdOptions.h"

#include <string>
#include <vector>

// What the children said of their delivery, added up.
struct FHerdChildTotals
{
	int32_t Reported = 0;
	int64_t Delivered = 0;
	int64_t Resent = 0;
	int64_t Failed = 0;
	int64_t Retried = 0;
	int64_t Dropped = 0;
	int64_t DuplicateRisks = 0;
};

struct FHerdRun
{
	std::string Name;
	int32_t Budget = 0;
	int32_t ChildrenStarted = 0;
	int32_t SeedFailures = 0;
	int64_t SeededEvents = 0;
	// Seconds since the herd children were started.
	double UpAt = 0.0;
	// When every event of the seed children was stored, and when the last request of the backlog
	// (those events and the live payloads that waited meanwhile) got 200; negative when that
	// never happened.
	double SeededStoredAt = -1.0;
	double DrainedAt = -1.0;
	double EndAt = 0.0;
	std::vector<FHerdArrival> Arrivals;
	FHerdChildTotals Children;
};

// Runs the scenario against Collector (down when called, down again at the end); Budget 0 answers
// every request. Child state directories live under a temporary directory that is removed.
FHerdRun RunHerdScenario(const FHerdOptions& Options, FHerdCollector& Collector, const std::string& Name, int32_t Budget);
