// FStringStorage: the UTF-16 units behind FString. Texts of up to InlineCapacity units live inside
// the object, so short names and values never allocate and a copy or move of one is a copy of the
// object's fixed bytes; longer texts live in a block from FMemory, which a move takes over. The
// units are always followed by a NUL; embedded NULs are ordinary units.
//
// Threads: a value type; distinct objects may be used on distinct threads freely.
#pragma once

#include "CoreTypes.h"
#include "HostCoreApi.h"
#include "HostMemory.h"

class HOSTCORE_API FStringStorage
{
public:
	static constexpr int32 InlineCapacity = 23;

	// Constant: an empty FString at namespace scope is ready before any dynamic initialisation.
	constexpr FStringStorage() : Rep{ {}, 0, InlineCapacity } {}
	// Count units from Text (Count >= 0; Text may be null only when Count is 0).
	FStringStorage(const TCHAR* Text, int32 Count)
	{
		if (Count > InlineCapacity)
		{
			InitHeap(Text, Count);
			return;
		}
		if (Count > 0)
		{
			FMemory::Memcpy(Rep.Inline, Text, size_t(Count) * sizeof(TCHAR));
		}
		Rep.Inline[Count] = 0;
		Rep.Length = Count;
		Rep.Capacity = InlineCapacity;
	}
	FStringStorage(const FStringStorage& Other) : Rep(Other.Rep)
	{
		if (Other.IsHeap())
		{
			InitCopy(Other.Rep.Heap, Other.Rep.Length);
		}
	}
	// The moved-from storage is left empty and inline.
	FStringStorage(FStringStorage&& Other) noexcept : Rep(Other.Rep) { Other.Reset(); }
	FStringStorage& operator=(const FStringStorage& Other)
	{
		if (!IsHeap() && !Other.IsHeap())
		{
			Rep = Other.Rep;
		}
		else if (this != &Other)
		{
			Assign(Other.Data(), Other.Rep.Length);
		}
		return *this;
	}
	FStringStorage& operator=(FStringStorage&& Other) noexcept
	{
		if (this != &Other)
		{
			if (IsHeap())
			{
				FMemory::Free(Rep.Heap);
			}
			Rep = Other.Rep;
			Other.Reset();
		}
		return *this;
	}
	~FStringStorage()
	{
		if (IsHeap())
		{
			FMemory::Free(Rep.Heap);
		}
	}

	TCHAR* Data() { return IsHeap() ? Rep.Heap : Rep.Inline; }
	const TCHAR* Data() const { return IsHeap() ? Rep.Heap : Rep.Inline; }
	int32 Len() const { return Rep.Length; }
	int32 Capacity() const { return Rep.Capacity; }

	// Cuts the text to Count units (at most Len(), or at most Capacity() after units were written
	// past the end by hand) and puts the NUL after them.
	void SetLen(int32 Count)
	{
		Data()[Count] = 0;
		Rep.Length = Count;
	}
	// Makes room for Count units in all without changing the text.
	void Reserve(int32 Count)
	{
		if (Count > Rep.Capacity)
		{
			Grow(Count, false);
		}
	}
	// Replaces the text with Count units from Text, which may lie inside this storage.
	void Assign(const TCHAR* Text, int32 Count);
	// Appends Count units from Text (which may lie inside this storage, even when it grows).
	void Append(const TCHAR* Text, int32 Count)
	{
		if (Count <= 0)
		{
			return;
		}
		if (Count > Rep.Capacity - Rep.Length)
		{
			AppendGrowing(Text, Count);
			return;
		}
		TCHAR* Units = Data();
		FMemory::Memcpy(Units + Rep.Length, Text, size_t(Count) * sizeof(TCHAR));
		Rep.Length += Count;
		Units[Rep.Length] = 0;
	}
	// Lengthens the text by Count (> 0) units for the caller to write, room growing as Append's
	// does, and returns the first of them; the NUL already follows them.
	TCHAR* AppendUninitialized(int32 Count)
	{
		if (Count > Rep.Capacity - Rep.Length)
		{
			Grow(int64(Rep.Length) + Count, true);
		}
		TCHAR* Units = Data() + Rep.Length;
		Rep.Length += Count;
		Units[Count] = 0;
		return Units;
	}
	void AppendChar(TCHAR C)
	{
		if (Rep.Length == Rep.Capacity)
		{
			Grow(Rep.Length + 1, true);
		}
		TCHAR* Units = Data();
		Units[Rep.Length++] = C;
		Units[Rep.Length] = 0;
	}

private:
	bool IsHeap() const { return Rep.Capacity > InlineCapacity; }
	void Reset()
	{
		Rep.Inline[0] = 0;
		Rep.Length = 0;
		Rep.Capacity = InlineCapacity;
	}
	// Sets this storage to a fresh block holding Count (> InlineCapacity) units from Text.
	void InitHeap(const TCHAR* Text, int32 Count);
	// Sets this storage to Count units from Text, inline when they fit (a short copy of a long
	// text's block does not take a block of its own).
	void InitCopy(const TCHAR* Text, int32 Count);
	// Moves the text into a block for at least Count units; bGeometric at least doubles the room.
	void Grow(int64 Count, bool bGeometric);
	void AppendGrowing(const TCHAR* Text, int32 Count);

	// Trivially copyable, so that copying an inline text copies these bytes and nothing else.
	struct FRep
	{
		union
		{
			TCHAR Inline[InlineCapacity + 1];
			TCHAR* Heap;
		};
		int32 Length;
		// Units that fit without the NUL; InlineCapacity exactly while the text is inline.
		int32 Capacity;
	};
	FRep Rep;
};

// Texts sit in many containers and every attribute holds two: the size is held to seven words.
static_assert(sizeof(FStringStorage) == 56);
