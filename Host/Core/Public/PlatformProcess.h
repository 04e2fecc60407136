// Facts about processes and threads of this machine: the current process id, whether another
// process still runs, the per-user settings directory, and the kernel id of the calling thread.
//
// Threads: every operation may be called from any thread and blocks only for a system call.
#pragma once

#include "HostString.h"

struct HOSTCORE_API FUnixPlatformProcess
{
	// The id of this process.
	static uint32 GetCurrentProcessId();

	// True while a process with this id exists and has not ended (one that has ended but not yet
	// been reaped by its parent counts as ended). Id 0 and ids beyond the system's range are never
	// running, so the call can never address a process group.
	static bool IsApplicationRunning(uint32 ProcessId);

	// The per-user settings directory with a trailing '/': $XDG_CONFIG_HOME when it is an absolute
	// path, else $HOME/.config (the home of the password database when HOME is unset). Read anew on
	// every call; the directory is not created.
	static FString UserSettingsDir();
	// The per-user state directory with a trailing '/': $XDG_STATE_HOME when it is an absolute
	// path, else $HOME/.local/state. Read anew on every call; the directory is not created.
	static FString UserStateDir();
};

using FPlatformProcess = FUnixPlatformProcess;

struct HOSTCORE_API FPlatformTLS
{
	// The kernel id of the calling thread; never 0 (asserts otherwise).
	static uint32 GetCurrentThreadId();
};
