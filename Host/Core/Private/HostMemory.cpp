#include "HostMemory.h"

#include <cstdio>
#include <cstdlib>

namespace
{
	// Each block carries a small header in front of the aligned pointer: where the raw block
	// starts and how many bytes the caller asked for, so Realloc can copy and Free can release.
	struct FBlockHeader
	{
		void* Raw;
		size_t Size;
	};

	size_t EffectiveAlignment(uint32 Alignment)
	{
		size_t Align = Alignment == 0 ? FMemory::DefaultAlignment : Alignment;
		if (Align < alignof(FBlockHeader))
		{
			Align = alignof(FBlockHeader);
		}
		// Round up to a power of two so the mask arithmetic below holds.
		size_t Pow = 1;
		while (Pow < Align)
		{
			Pow <<= 1;
		}
		return Pow;
	}

	FBlockHeader* HeaderOf(void* Ptr)
	{
		return reinterpret_cast<FBlockHeader*>(static_cast<char*>(Ptr) - sizeof(FBlockHeader));
	}
}

void* FMemory::Malloc(size_t Size, uint32 Alignment)
{
	if (Size == 0)
	{
		Size = 1;
	}
	const size_t Align = EffectiveAlignment(Alignment);
	void* Raw = std::malloc(Size + Align + sizeof(FBlockHeader));
	if (!Raw)
	{
		std::fprintf(stderr, "FMemory::Malloc: out of memory asking for %zu bytes\n", Size);
		std::abort();
	}
	const uintptr_t Start = reinterpret_cast<uintptr_t>(Raw) + sizeof(FBlockHeader);
	const uintptr_t Aligned = (Start + Align - 1) & ~(uintptr_t(Align) - 1);
	void* Result = reinterpret_cast<void*>(Aligned);
	*HeaderOf(Result) = FBlockHeader{ Raw, Size };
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
	void* Result = Malloc(Size, Alignment);
	const size_t OldSize = HeaderOf(Ptr)->Size;
	std::memcpy(Result, Ptr, OldSize < Size ? OldSize : Size);
	Free(Ptr);
	return Result;
}

void FMemory::Free(void* Ptr)
{
	if (Ptr)
	{
		std::free(HeaderOf(Ptr)->Raw);
	}
}
