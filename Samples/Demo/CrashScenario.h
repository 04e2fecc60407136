// The crash path (vq-demo --crash). A game process (the demo started again with --role
// crashed-game) plays until it is mid-match, uploads what it recorded, says so (with its delivery
// counters), and is killed with SIGKILL: its session never ends, and its property store still says
// "ShutdownTypeCode" = AbnormalShutdown. The demo then moves the modification time of the dead session's files two hours
// back, past the hour of quiet after which a group counts as abandoned, and plays the next game
// launch itself: a principal of the same process name, which takes over the orphan groups from the
// dead process and, on its first Tick, sends the crashed session's summary with "DelayedSend" true
// through a second provider that carries the crashed session's identity. The report shows both
// sessions' events and both summaries.
//
// Threads: both sides run on their process's main thread, which drives the core ticker.
#pragma once

#include "DemoOptions.h"

// The demo's side: returns an EDemoExitCode.
int RunCrashScenario(const FDemoOptions& Options);

// The game that is killed, run by main for --role crashed-game. Returns only when nobody kills
// it within two minutes (ending its session then, with exit code 3).
int RunCrashedGame(const FDemoOptions& Options);
