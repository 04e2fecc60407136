// The machine-wide named lock: one holder at a time across every process of the user that asks
// for the same name. Held from construction to destruction when IsValid(); released by the kernel
// if the holder dies, so a crashed owner never blocks the next one.
//
// The lock is an flock on a file in the directory "vq-locks" inside $XDG_RUNTIME_DIR, or, when
// that is unset or not private, inside the user's state directory (UserStateDir). A base is used
// only when it is a directory of this user that group and world cannot write, so no other user can
// make the lock directory first; processes that should exclude each other must agree on those two
// variables. The lock directory is made 0700 and used only when it is a real directory (not a
// symbolic link) owned by the user. The file is opened 0600 without following symbolic links and
// without passing to child processes. Any name is accepted: it is encoded into a single file name,
// so it can never reach outside that directory. Two objects of the same name exclude each other
// even within one process.
//
// Threads: an object belongs to the thread that made it. Blocking: at most Timeout; a zero timeout
// is one attempt.
#pragma once

#include "DateTime.h"
#include "HostString.h"

class HOSTCORE_API FUnixSystemWideCriticalSection
{
public:
	// Tries to take the lock named Name, retrying until Timeout has passed. Check IsValid() for the
	// outcome; a failure other than another holder is logged as a warning.
	FUnixSystemWideCriticalSection(const FString& Name, FTimespan Timeout);
	// Releases the lock when held.
	~FUnixSystemWideCriticalSection();
	FUnixSystemWideCriticalSection(const FUnixSystemWideCriticalSection&) = delete;
	FUnixSystemWideCriticalSection& operator=(const FUnixSystemWideCriticalSection&) = delete;

	// True while this object holds the lock.
	bool IsValid() const { return FileDescriptor >= 0; }
	// Releases the lock now; later calls do nothing.
	void Release();

	// The lock directory (made on demand) and the file that a name maps to; empty when the
	// directory cannot be used. For tests and diagnostics.
	static FString GetLockDirectory();
	static FString GetLockFilePath(const FString& Name);

private:
	int FileDescriptor = -1;
};

using FSystemWideCriticalSection = FUnixSystemWideCriticalSection;
