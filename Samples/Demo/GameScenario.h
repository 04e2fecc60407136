// The demo's main scenario: one game session of 60 s of game time (3600 frames at 60 Hz), with
// its helper process as a subsidiary of the session's process group, ended in the right order;
// then the report of what was recorded against what the collector received, with the session
// summary that merges the game's and the helper's properties.
//
// Threads: runs on the main thread, which drives the core ticker; the game's engine threads and
// the collector's threads come and go inside.
#pragma once

#include "DemoOptions.h"

// Exit codes of the demo's scenarios.
enum EDemoExitCode : int
{
	DemoSucceeded = 0,
	// Something recorded did not arrive, or a check of the scenario did not hold.
	DemoFailed = 1,
	DemoUsageError = 2,
	// The demo could not set itself up (collector, directory, provider, child process).
	DemoSetupFailed = 3,
};

// Plays the session and prints its report to standard output; returns an EDemoExitCode.
int RunGameScenario(const FDemoOptions& Options);
