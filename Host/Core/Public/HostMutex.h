// Locks that Clang's thread-safety analysis understands (ThreadSafety.h): the standard mutexes
// under names that carry the annotations, since the standard library's own carry none, and the
// guards that hold them for a scope. Members name their lock with GUARDED_BY(Lock).
//
// Threads: any; each lock has the semantics of the standard type it wraps. Blocking: Lock and the
// guards wait for the holder; TryLock never waits.
#pragma once

#include "ThreadSafety.h"

#include <mutex>
#include <shared_mutex>

// std::mutex. Native() is for std::condition_variable (through FUniqueLock).
class CAPABILITY("mutex") FMutex
{
public:
	void Lock() ACQUIRE() { Native.lock(); }
	void Unlock() RELEASE() { Native.unlock(); }
	bool TryLock() TRY_ACQUIRE(true) { return Native.try_lock(); }
	std::mutex Native;
};

// std::recursive_mutex. The analysis does not follow a second hold by the same thread: code that
// takes it again while holding it says so where it does.
class CAPABILITY("mutex") FRecursiveMutex
{
public:
	void Lock() ACQUIRE() { Native.lock(); }
	void Unlock() RELEASE() { Native.unlock(); }
	bool TryLock() TRY_ACQUIRE(true) { return Native.try_lock(); }
	std::recursive_mutex Native;
};

// std::shared_mutex: one writer, or any number of readers.
class CAPABILITY("mutex") FSharedMutex
{
public:
	void Lock() ACQUIRE() { Native.lock(); }
	void Unlock() RELEASE() { Native.unlock(); }
	void LockShared() ACQUIRE_SHARED() { Native.lock_shared(); }
	void UnlockShared() RELEASE_SHARED() { Native.unlock_shared(); }
	std::shared_mutex Native;
};

// Holds a lock from construction to destruction; the second form takes over one already held.
template <typename MutexType>
class SCOPED_CAPABILITY TScopeLock
{
public:
	explicit TScopeLock(MutexType& InMutex) ACQUIRE(InMutex) : Mutex(InMutex) { Mutex.Lock(); }
	TScopeLock(MutexType& InMutex, std::adopt_lock_t) REQUIRES(InMutex) : Mutex(InMutex) {}
	~TScopeLock() RELEASE() { Mutex.Unlock(); }
	TScopeLock(const TScopeLock&) = delete;
	TScopeLock& operator=(const TScopeLock&) = delete;

private:
	MutexType& Mutex;
};
using FScopeLock = TScopeLock<FMutex>;
using FRecursiveScopeLock = TScopeLock<FRecursiveMutex>;

// Holds an FSharedMutex as one of its readers for a scope.
class SCOPED_CAPABILITY FSharedScopeLock
{
public:
	explicit FSharedScopeLock(FSharedMutex& InMutex) ACQUIRE_SHARED(InMutex) : Mutex(InMutex) { Mutex.LockShared(); }
	~FSharedScopeLock() RELEASE() { Mutex.UnlockShared(); }
	FSharedScopeLock(const FSharedScopeLock&) = delete;
	FSharedScopeLock& operator=(const FSharedScopeLock&) = delete;

private:
	FSharedMutex& Mutex;
};

// Holds an FMutex for a scope, may let it go and take it again within that scope, and lends it to
// a std::condition_variable (Native()), whose waits give it back before they return.
class SCOPED_CAPABILITY FUniqueLock
{
public:
	explicit FUniqueLock(FMutex& InMutex) ACQUIRE(InMutex) : Guard(InMutex.Native) {}
	~FUniqueLock() RELEASE() {}
	void Lock() ACQUIRE() { Guard.lock(); }
	void Unlock() RELEASE() { Guard.unlock(); }
	std::unique_lock<std::mutex>& Native() { return Guard; }

private:
	std::unique_lock<std::mutex> Guard;
};
