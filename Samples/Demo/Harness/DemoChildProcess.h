// A child process of the demo: a copy of this program (the subsidiary helper of a game session, the
// game that the crash path kills, the next launch) or the collector program. The child's standard
// output is a pipe that the parent reads line by line (the child says where it is); its standard
// error is the parent's, so its log lines show. A child still running when the object goes is
// killed with SIGKILL and reaped.
//
// Threads: an object belongs to the thread that made it. ReadLine and Wait block at most their
// timeouts; TryWait never blocks.
#pragma once

#include "HostCore.h"

#include <csignal>
#include <string>
#include <sys/types.h>
#include <vector>

class FDemoChildProcess
{
public:
	// Starts this program (its path from /proc/self/exe) with Args. Check IsStarted().
	explicit FDemoChildProcess(const std::vector<std::string>& Args);
	// Starts the program at Program with Args. Check IsStarted().
	FDemoChildProcess(const std::string& Program, const std::vector<std::string>& Args);
	~FDemoChildProcess();
	FDemoChildProcess(const FDemoChildProcess&) = delete;
	FDemoChildProcess& operator=(const FDemoChildProcess&) = delete;

	bool IsStarted() const { return Pid > 0; }
	uint32 GetPid() const { return uint32(Pid); }

	// The next line of the child's output, without its newline; false when none came within
	// TimeoutSeconds or the output ended.
	bool ReadLine(std::string& OutLine, double TimeoutSeconds);
	// True once the child has ended, with its exit code in OutResult (minus the signal that ended
	// it; 127 when it never started). Reaps it; later calls give the same result.
	bool TryWait(int& OutResult);
	// Waits up to TimeoutSeconds for the child to end; true when it did (see TryWait).
	bool Wait(double TimeoutSeconds, int& OutResult);
	// Sends Signal to a child not yet reaped; false otherwise.
	bool Kill(int Signal);

	// The path of this program, and of a program named Name in the same directory.
	static std::string SelfPath();
	static std::string SiblingPath(const std::string& Name);

private:
	pid_t Pid = -1;
	int OutputFd = -1;
	std::string Pending;
	bool bReaped = false;
	int Result = 127;
};
