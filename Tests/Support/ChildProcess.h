// FChildProcess: a real program started by a test, usually one of the *Child programs built into
// bin/ beside the test executable. Its standard output is a pipe that the test reads line by line
// (to learn that the child reached a point); its standard error is the test's. A child still
// running when the object goes is killed with SIGKILL and reaped.
//
// Threads: an object belongs to the thread that made it. Wait and ReadLine block (ReadLine at most
// its timeout).
#pragma once

#include "HostCore.h"

#include <csignal>
#include <string>
#include <sys/types.h>

class FChildProcess
{
public:
	// Starts Program (a bare name is taken from the directory of the running executable, a name
	// with '/' is a path) with Args, in the test's environment plus ExtraEnv ("NAME=value" entries
	// that replace variables of the same name). Check IsStarted().
	FChildProcess(const FString& Program, const TArray<FString>& Args = {}, const TArray<FString>& ExtraEnv = {});
	~FChildProcess();
	FChildProcess(const FChildProcess&) = delete;
	FChildProcess& operator=(const FChildProcess&) = delete;

	// The full path of a program built beside the running test executable.
	static FString ExecutablePath(const FString& Name);

	bool IsStarted() const { return Pid > 0; }
	pid_t GetPid() const { return Pid; }

	// Reads the next line of the child's standard output (without the newline) into Line; false
	// when none arrived within TimeoutSeconds or the output ended.
	bool ReadLine(FString& Line, double TimeoutSeconds = 30.0);
	// Waits for the child to end: its exit code, or minus the signal that ended it (127 when it
	// never started). Later calls give the same result.
	int Wait();
	// Sends Signal to the child while it has not been reaped; false otherwise.
	bool Kill(int Signal = SIGKILL);
	// True until the child has ended (reaping it when it has).
	bool IsRunning();

private:
	// Reads what the child wrote, waiting up to TimeoutMilliseconds for something to arrive.
	void Drain(int TimeoutMilliseconds);
	bool Reap(bool bBlock);

	pid_t Pid = -1;
	int OutputFd = -1;
	std::string Pending;
	bool bReaped = false;
	int ExitResult = 127;
};
