/*
 * Manages the units of a text, held inline up to InlineCapacity and in a heap block beyond that.
 * Capacity leaves out the closing NUL, for which each heap block has one more unit. Assign reuses
 * the present room where it can, Grow enlarges it and keeps the text, and AppendGrowing enlarges
 * and appends in one step. A text too long or a failed allocation ends the process, so callers get
 * no error to handle.
 */
#include "HostStringStorage.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace
{
	// Texts stay below 2^31 units, so that every length fits an int32.
	constexpr int64 MaxUnits = 0x7ffffffe;

	[[noreturn]] void TooLong(int64 Count)
	{
		std::fprintf(stderr, "FString: a text of %lld units is too long\n", static_cast<long long>(Count));
		std::abort();
	}

	TCHAR* AllocateUnits(int64 Capacity)
	{
		if (Capacity > MaxUnits)
		{
			TooLong(Capacity);
		}
		return static_cast<TCHAR*>(FMemory::Malloc(size_t(Capacity + 1) * sizeof(TCHAR)));
	}
}

void FStringStorage::InitHeap(const TCHAR* Text, int32 Count)
{
	TCHAR* Block = AllocateUnits(Count);
	FMemory::Memcpy(Block, Text, size_t(Count) * sizeof(TCHAR));
	Block[Count] = 0;
	Rep.Heap = Block;
	Rep.Length = Count;
	Rep.Capacity = Count;
}

void FStringStorage::InitCopy(const TCHAR* Text, int32 Count)
{
	if (Count > InlineCapacity)
	{
		InitHeap(Text, Count);
		return;
	}
	// Copies the unit after the text as well, so Text[Count] must be readable and be the NUL;
	// InitHeap writes its own.
	FMemory::Memcpy(Rep.Inline, Text, size_t(Count + 1) * sizeof(TCHAR));
	Rep.Length = Count;
	Rep.Capacity = InlineCapacity;
}

void FStringStorage::Assign(const TCHAR* Text, int32 Count)
{
	if (Count < 0)
	{
		Count = 0;
	}
	if (Count <= Rep.Capacity)
	{
		TCHAR* Units = Data();
		if (Count > 0)
		{
			// Memmove, because Text may be a part of this very storage.
			FMemory::Memmove(Units, Text, size_t(Count) * sizeof(TCHAR));
		}
		SetLen(Count);
		return;
	}
	// Text cannot lie inside this storage: it is longer than what this storage can hold.
	if (IsHeap())
	{
		FMemory::Free(Rep.Heap);
	}
	InitHeap(Text, Count);
}

void FStringStorage::Grow(int64 Count, bool bGeometric)
{
	int64 NewCapacity = Count;
	// Doubling keeps repeated small appends from copying the text each time: at a capacity of 100,
	// a request for 101 gives 200.
	if (bGeometric && NewCapacity < int64(Rep.Capacity) * 2)
	{
		NewCapacity = std::min<int64>(int64(Rep.Capacity) * 2, MaxUnits);
	}
	if (NewCapacity <= Rep.Capacity)
	{
		return;
	}
	TCHAR* Block = AllocateUnits(NewCapacity);
	// The old units, NUL included, are copied before their block is released and Rep.Heap is
	// replaced.
	FMemory::Memcpy(Block, Data(), size_t(Rep.Length + 1) * sizeof(TCHAR));
	if (IsHeap())
	{
		FMemory::Free(Rep.Heap);
	}
	Rep.Heap = Block;
	Rep.Capacity = int32(NewCapacity);
}

void FStringStorage::AppendGrowing(const TCHAR* Text, int32 Count)
{
	// Text may point into the old units, so they are released only after the copy.
	const int64 Needed = int64(Rep.Length) + Count;
	// The cap applies to the doubling alone; a Needed beyond MaxUnits still wins and is refused by
	// AllocateUnits.
	const int64 NewCapacity = std::max<int64>(Needed, std::min<int64>(int64(Rep.Capacity) * 2, MaxUnits));
	TCHAR* Block = AllocateUnits(NewCapacity);
	FMemory::Memcpy(Block, Data(), size_t(Rep.Length) * sizeof(TCHAR));
	FMemory::Memcpy(Block + Rep.Length, Text, size_t(Count) * sizeof(TCHAR));
	Block[Needed] = 0;
	if (IsHeap())
	{
		FMemory::Free(Rep.Heap);
	}
	Rep.Heap = Block;
	Rep.Length = int32(Needed);
	Rep.Capacity = int32(NewCapacity);
}
