#include "HostMemory.h"

#include <cstdio>
#include <cstdlib>
#include <malloc.h>

// Blocks come straight from the C heap (posix_memalign for alignments above what malloc gives), so
// a block may be released by FMemory::Free, free() or any library's operator delete alike: memory
// crosses library boundaries both ways (a text made in one library and released in another).
namespace
{
	constexpr size_t MallocAlignment = 16;

	size_t EffectiveAlignment(uint32 Alignment)
	{
		size_t Align = Alignment == 0 ? FMemory::DefaultAlignment : Alignment;
		size_t Pow = sizeof(void*);
		while (Pow < Align)
		{
			Pow <<= 1;
		}
		return Pow;
	}

	[[noreturn]] void OutOfMemory(size_t Size)
	{
		std::fprintf(stderr, "FMemory: out of memory asking for %zu bytes\n", Size);
		std::abort();
	}
}

void* FMemory::Malloc(size_t Size, uint32 Alignment)
{
	// Nearly every request is a plain one; it takes a single branch before malloc.
	if (Alignment <= MallocAlignment && Size != 0) [[likely]]
	{
		if (void* Result = std::malloc(Size)) [[likely]]
		{
			return Result;
		}
		OutOfMemory(Size);
	}
	if (Size == 0)
	{
		Size = 1;
	}
	const size_t Align = EffectiveAlignment(Alignment);
	void* Result = nullptr;
	if (Align <= MallocAlignment)
	{
		Result = std::malloc(Size);
	}
	else if (posix_memalign(&Result, Align, Size) != 0)
	{
		Result = nullptr;
	}
	if (!Result)
	{
		OutOfMemory(Size);
	}
	return Result;
}

void* FMemory::Realloc(void* Ptr, size_t Size, uint32 Alignment)
{
	if (!Ptr)
	{
		return Malloc(Size, Alignment);
	}
	if (Size == 0)
	{
		Free(Ptr);
		return nullptr;
	}
	if (EffectiveAlignment(Alignment) <= MallocAlignment)
	{
		void* Result = std::realloc(Ptr, Size);
		if (!Result)
		{
			OutOfMemory(Size);
		}
		return Result;
	}
	void* Result = Malloc(Size, Alignment);
	const size_t OldSize = malloc_usable_size(Ptr);
	std::memcpy(Result, Ptr, OldSize < Size ? OldSize : Size);
	Free(Ptr);
	return Result;
}

void FMemory::Free(void* Ptr)
{
	std::free(Ptr);
}
