// What each scenario of the demo does around its own play: makes the run's private directory
// (with its delivery spool and the collector's database), starts vq-collector as a process of the
// run unless --server names another collector, and makes the directory of the session property
// files; lets the scenario play; then asks the collector what arrived from the run's sessions,
// builds the report of that against what was recorded, with the delivery counters of the
// providers the scenario reported, adds the scenario's own checks and prints it.
//
// Threads: runs on the main thread, which drives the core ticker.
#pragma once

#include "CollectorProcess.h"
#include "DemoOptions.h"
#include "DemoReport.h"
#include "EventTally.h"
#include "GameSession.h"
#include "RunDirectory.h"
#include "SessionWatch.h"
#include "StoreDirectory.h"

#include <functional>
#include <string>
#include <vector>

// What a scenario plays with, and what it hands to the report besides its tally.
struct FDemoContext
{
	// The collector the run started; null with --server.
	FCollectorProcess* Collector = nullptr;
	// The collector's base URL, as providers are given it.
	std::string Url;
	const FStoreDirectory& StoreDir;
	const FRunDirectory& RunDir;
	// Counts what the scenario records.
	FEventTally& Tally;
	// The delivery counters of the scenario's providers, for the report.
	std::vector<FProviderDelivery> Deliveries;

	// The settings of a game session of the run: the collector, the store directory, and Watch's
	// hooks, which count into Tally.
	FGameSessionSettings MakeSessionSettings(FSessionWatch& Watch) const;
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
};

// Exit codes of the demo.
enum EDemoExitCode : int
{
	DemoSucceeded = 0,
	// Something recorded did not arrive, or a check of the scenario did not hold.
	DemoFailed = 1,
	DemoUsageError = 2,
	// The demo could not set itself up (collector, directory, provider, child process).
	DemoSetupFailed = 3,
};

// The settings of the game session of a child process (the crashed game, the next launch): the
// collector and the store directory of its options, and Watch's hooks.
FGameSessionSettings MakeChildSessionSettings(const FDemoOptions& Options, FSessionWatch& Watch);

// Runs Scenario as above and prints its report to standard output; returns an EDemoExitCode.
int RunDemoScenario(const FDemoOptions& Options, const FDemoScenario& Scenario);
