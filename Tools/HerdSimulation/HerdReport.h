// The figures of a scenario of the simulation, from the collector's arrivals: requests per 100 ms
// window while the backlog drained (the peak, where it fell, the mean) against the steady rate of
// the children's live traffic once it had drained, how long the drain took, the answers given,
// the children's own delivery counters, and a timeline of requests per second after the collector
// came up; then a comparison of the scenarios.
//
// Threads: pure functions over a finished run.
#pragma once

#include "HerdScenario.h"

#include <string>
#include <vector>

struct FHerdFigures
{
	// Requests per 100 ms window from the collector's coming up to the drain: all that arrived,
	// and those answered 200.
	int32_t PeakOffered = 0;
	double PeakOfferedAt = 0.0;
	int32_t PeakAccepted = 0;
	double MeanOffered = 0.0;
	// The same from a second after the drain to the end, and how long that was.
	double SteadyMean = 0.0;
	double SteadySpan = 0.0;
	int32_t SteadyPeak = 0;
	// Seconds from up to the seeded events all stored, and to the whole backlog drained;
	// negative when that did not happen.
	double SeededSeconds = -1.0;
	double DrainSeconds = -1.0;
	// Requests of the backlog answered 200.
	int64_t BacklogRequests = 0;
	int64_t Answered200 = 0;
	int64_t Answered429 = 0;
};

FHerdFigures ComputeHerdFigures(const FHerdRun& Run);

// The scenario's block of the printed report.
std::string RenderHerdRun(const FHerdOptions& Options, const FHerdRun& Run, const FHerdFigures& Figures);
// One line per scenario: peak against steady, drain time.
std::string RenderHerdComparison(const std::vector<FHerdRun>& Runs, const std::vector<FHerdFigures>& Figures);
