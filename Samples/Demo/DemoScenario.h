// What each scenario of the demo does around its own play: starts the collector (in the demo or
// another one) and the directory of the session property files, lets the scenario play, then
// builds the report of what was recorded against what arrived, adds the scenario's own checks and
// prints it.
//
// Threads: runs on the main thread, which drives the core ticker.
#pragma once

#include "DemoOptions.h"
#include "DemoReport.h"
#include "EventTally.h"
#include "StoreDirectory.h"

#include <functional>
#include <string>

struct FDemoScenario
{
	// Plays against the collector at Url with its files in StoreDir, counting in Tally what it
	// records; false, with the reason printed, when it could not be set up.
	std::function<bool(const std::string& Url, const FStoreDirectory& StoreDir, FEventTally& Tally)> Play;
	// Adds the scenario's checks to the report, which already holds what arrived.
	std::function<void(FDemoReport& Report, const FStoreDirectory& StoreDir)> AddChecks;
};

// Runs Scenario as above and prints its report to standard output; returns an EDemoExitCode.
int RunDemoScenario(const FDemoOptions& Options, const FDemoScenario& Scenario);
