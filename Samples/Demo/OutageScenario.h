// The outage path (vq-demo --outage). The demo plays a game session against the collector it
// started, and stops that process at 30 s of game time, as a collector that goes down would: from
// then on the game's payloads fail and wait in the delivery spool, and so does the session
// summary at its end. The game waits at its exit as long as it would and quits with the collector
// still down. The collector then comes back on the same port with the same database, and the
// next launch of the game, the demo started again as a second process (--role next-launch),
// takes the spooled payloads over on its first tick and sends them besides its own short session.
// The report shows every event of both sessions received once (the collector keeps one copy per
// Idempotency-Key), both providers' delivery counters, and the spool empty at the end.
//
// Threads: both sides run on their process's main thread, which drives the core ticker.
#pragma once

#include "DemoOptions.h"

// The demo's side: returns an EDemoExitCode.
int RunOutageScenario(const FDemoOptions& Options);

// The next launch, run by main for --role next-launch: plays 9 s of a session, then prints what
// it recorded and its provider's delivery counters. Returns 0, or 3 when it could not be set up.
int RunNextLaunch(const FDemoOptions& Options);
