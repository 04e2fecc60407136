// The simulation's child processes: the simulator started again with --child. Each one is a game
// process with a provider of application "HerdSim" and a delivery spool of its own (the simulator
// gives each child its own XDG_STATE_HOME). A seed child records its payloads and sends them to a
// port where nothing listens, so they land in its spool, and quits. A herd child, started later on
// the same state directory, ticks the core ticker at about 60 Hz on the real clock, so that its
// provider resends the spool (from its first tick, then as the backoff allows), records a live
// event every 500 ms, and on SIGTERM prints its delivery counters as one line and quits.
//
// On the simulator's side, FHerdProcess starts a child and reads its line.
//
// Threads: each child runs on its main thread, which drives the core ticker. An FHerdProcess
// belongs to the thread that made it.
#pragma once

#include "HerdOptions.h"

#include <string>
#include <sys/types.h>
#include <vector>

// The seed child: exit code 0 when every payload waits in its spool.
int RunSeedChild(const FHerdOptions& Options);
// The herd child: exit code 0 after SIGTERM (or its two-minute limit).
int RunHerdChild(const FHerdOptions& Options);

class FHerdProcess
{
public:
	// Starts this program with Args, StateDir as its XDG_STATE_HOME and its standard error on
	// /dev/null. Check IsStarted().
	FHerdProcess(const std::vector<std::string>& Args, const std::string& StateDir);
	// Kills (SIGKILL) and reaps a child still running.
	~FHerdProcess();
	FHerdProcess(const FHerdProcess&) = delete;
	FHerdProcess& operator=(const FHerdProcess&) = delete;

	bool IsStarted() const { return Pid > 0; }
	// Sends SIGTERM.
	void Terminate();
	// Reads the child's output to its end (at most TimeoutSeconds), reaps it and returns its
	// last line; OutExitCode is -1 when it did not end in time.
	std::string Finish(double TimeoutSeconds, int& OutExitCode);

private:
	pid_t Pid = -1;
	int OutputFd = -1;
	bool bReaped = false;
};
