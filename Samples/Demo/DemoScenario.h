// What each scenario of the demo does around its own play: starts the collector (in the demo or
// another one), the run's private directory with its delivery spool (with the demo's own
// collector), and the directory of the session property files; lets the scenario play; then
// builds the report of what was recorded against what arrived, with the delivery counters of the
// providers the scenario reported, adds the scenario's own checks and prints it.
//
// Threads: runs on the main thread, which drives the core ticker.
#pragma once

#include "DemoCollector.h"
#include "DemoOptions.h"
#include "DemoReport.h"
#include "EventTally.h"
#include "RunDirectory.h"
#include "StoreDirectory.h"

#include <functional>
#include <string>
#include <vector>

// What a scenario plays with, and what it hands to the report besides its tally.
struct FDemoContext
{
	FDemoCollector& Collector;
	const FStoreDirectory& StoreDir;
	const FRunDirectory& RunDir;
	// Counts what the scenario records.
	FEventTally& Tally;
	// The delivery counters of the scenario's providers, for the report.
	std::vector<FProviderDelivery> Deliveries;

	const std::string& GetUrl() const { return Collector.GetUrl(); }
	// The options of a child game process of the scenario: its role, the collector, the store
	// directory, the run's spool, the verbosity and the host switches of Options.
	FDemoOptions MakeChildOptions(const FDemoOptions& Options, EDemoRole Role) const;
};

struct FDemoScenario
{
	// Plays, counting in Context.Tally what it records; false, with the reason printed, when it
	// could not be set up.
	std::function<bool(FDemoContext& Context)> Play;
	// Adds the scenario's checks to the report, which already holds what arrived.
	std::function<void(FDemoReport& Report, const FDemoContext& Context)> AddChecks;
	// The in-process collector stores into a file of the run, so that it can be restarted.
	bool bRestartsCollector = false;
};

// Runs Scenario as above and prints its report to standard output; returns an EDemoExitCode.
int RunDemoScenario(const FDemoOptions& Options, const FDemoScenario& Scenario);
