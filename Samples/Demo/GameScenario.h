// The demo's main scenario: one game session of 60 s of game time (3600 frames at 60 Hz), with
// its helper process as a subsidiary of the session's process group, ended in the right order;
// then the report of what was recorded against what the collector received, with the session
// summary that merges the game's and the helper's properties.
//
// Threads: runs on the main thread, which drives the core ticker; the game's engine threads come
// and go inside.
#pragma once

#include "DemoOptions.h"

// Plays the session and prints its report to standard output; returns an EDemoExitCode.
int RunGameScenario(const FDemoOptions& Options);
