// Clang's thread-safety annotations: which lock guards a member, which a function needs, takes or
// gives back. Clang checks them under -Wthread-safety; every other compiler sees nothing. The locks
// that carry them are in HostMutex.h.
//
// Threads: compile-time only.
#pragma once

#if defined(__clang__)
#define HOST_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define HOST_THREAD_ANNOTATION(x)
#endif

// A type that is a lock (Name is what the warnings call it, such as "mutex").
#define CAPABILITY(Name) HOST_THREAD_ANNOTATION(capability(Name))
// A type whose objects hold a lock from construction to destruction.
#define SCOPED_CAPABILITY HOST_THREAD_ANNOTATION(scoped_lockable)
// A member that may be read or written only with the lock held.
#define GUARDED_BY(Lock) HOST_THREAD_ANNOTATION(guarded_by(Lock))
// A pointer member whose target may be used only with the lock held.
#define PT_GUARDED_BY(Lock) HOST_THREAD_ANNOTATION(pt_guarded_by(Lock))
// Locks that must be taken before (or after) this one.
#define ACQUIRED_BEFORE(...) HOST_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) HOST_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
// A function that needs the locks held (exclusively, or at least shared) when it is called.
#define REQUIRES(...) HOST_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) HOST_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// A function that takes the locks and returns with them held.
#define ACQUIRE(...) HOST_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) HOST_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
// A function that gives the held locks back.
#define RELEASE(...) HOST_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) HOST_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) HOST_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
// A function that may take the lock: it holds it when the function returns Result.
#define TRY_ACQUIRE(...) HOST_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// A function that must not be called with the locks held (it takes them itself).
#define EXCLUDES(...) HOST_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// A function that tells the analysis the lock is held here, or returns that lock.
#define ASSERT_CAPABILITY(Lock) HOST_THREAD_ANNOTATION(assert_capability(Lock))
#define RETURN_CAPABILITY(Lock) HOST_THREAD_ANNOTATION(lock_returned(Lock))
// A function the analysis skips: say why wherever it is used.
#define NO_THREAD_SAFETY_ANALYSIS HOST_THREAD_ANNOTATION(no_thread_safety_analysis)
