// The host allocator. Every allocation of the host libraries and of the module goes through it,
// so a host may later route them to its own heap.
//
// Threads: every operation may be called from any thread. Blocking: like malloc.
#pragma once

#include "CoreTypes.h"
#include "HostCoreApi.h"

#include <cstring>

struct HOSTCORE_API FMemory
{
	// Alignment used when the caller passes 0.
	static constexpr uint32 DefaultAlignment = 16;

	// Returns a block of at least Size bytes (a request for 0 gives 1) aligned to Alignment
	// (0 means DefaultAlignment). Never returns null: running out of memory is fatal.
	static void* Malloc(size_t Size, uint32 Alignment = 0);

	// Resizes a block from Malloc, keeping min(old, new) bytes; a null Ptr allocates, a Size of 0
	// frees and returns null.
	static void* Realloc(void* Ptr, size_t Size, uint32 Alignment = 0);

	// Releases a block from Malloc or Realloc; null is ignored.
	static void Free(void* Ptr);

	static void* Memcpy(void* Dest, const void* Src, size_t Count) { return std::memcpy(Dest, Src, Count); }
	static void* Memmove(void* Dest, const void* Src, size_t Count) { return std::memmove(Dest, Src, Count); }
	static void* Memzero(void* Dest, size_t Count) { return std::memset(Dest, 0, Count); }
};
