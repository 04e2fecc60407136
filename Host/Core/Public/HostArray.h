// TArray, the host's growable array: a std::vector underneath (with THostElementAllocator) and
// the host's operation names. Its growing operations give new elements a value (zero for plain
// types), except AddUninitialized and SetNumUninitialized, which leave plain types as the memory
// was, for callers that write every new element at once. Arrays of plain types are copied, filled
// and grown in blocks (memcpy, memset), never an element at a time.
//
// Threads: like std::vector: concurrent readers are safe, writers need a lock.
#pragma once

#include "CoreTypes.h"
#include "HostElementAllocator.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <type_traits>
#include <utility>
#include <vector>

template <typename T>
class TArray
{
public:
	using ElementType = T;
	// The standard vector underneath, for code that writes into it directly.
	using FStorage = std::vector<T, THostElementAllocator<T>>;

	TArray() = default;
	TArray(std::initializer_list<T> InItems) : Items(InItems) {}
	TArray(const T* Data, int32 Count) { Append(Data, Count); }
	explicit TArray(std::vector<T> Source)
	{
		if constexpr (bBlockCopy)
		{
			Append(Source.data(), int32(Source.size()));
		}
		else
		{
			Items.assign(std::make_move_iterator(Source.begin()), std::make_move_iterator(Source.end()));
		}
	}
	TArray(const TArray& Other) { Append(Other); }
	TArray(TArray&&) noexcept = default;
	TArray& operator=(const TArray& Other)
	{
		if (this != &Other)
		{
			Items.clear();
			Append(Other);
		}
		return *this;
	}
	TArray& operator=(TArray&&) noexcept = default;

	int32 Num() const { return int32(Items.size()); }
	bool IsEmpty() const { return Items.empty(); }
	int32 Max() const { return int32(Items.capacity()); }
	bool IsValidIndex(int32 Index) const { return Index >= 0 && Index < Num(); }
	T* GetData() { return Items.data(); }
	const T* GetData() const { return Items.data(); }
	T& operator[](int32 Index) { return Items[size_t(Index)]; }
	const T& operator[](int32 Index) const { return Items[size_t(Index)]; }
	T& Last(int32 FromEnd = 0) { return Items[Items.size() - 1 - size_t(FromEnd)]; }
	const T& Last(int32 FromEnd = 0) const { return Items[Items.size() - 1 - size_t(FromEnd)]; }

	// Appends and returns the new element's index.
	int32 Add(const T& Item)
	{
		if constexpr (bBlockCopy)
		{
			// Copied first: Item may be an element of this array, which growing moves.
			const T Copy = Item;
			RoomFor(Items.size() + 1);
			Items.push_back(Copy);
		}
		else
		{
			Items.push_back(Item);
		}
		return Num() - 1;
	}
	int32 Add(T&& Item)
	{
		if constexpr (bBlockCopy)
		{
			return Add(static_cast<const T&>(Item));
		}
		else
		{
			Items.push_back(std::move(Item));
			return Num() - 1;
		}
	}
	template <typename... ArgTypes>
	int32 Emplace(ArgTypes&&... Args)
	{
		if constexpr (bBlockCopy)
		{
			// With no arguments, T() is zero for a plain type.
			return Add(T(std::forward<ArgTypes>(Args)...));
		}
		else if constexpr (sizeof...(ArgTypes) == 0 && std::is_trivially_default_constructible_v<T>)
		{
			Items.push_back(T());
		}
		else
		{
			Items.emplace_back(std::forward<ArgTypes>(Args)...);
		}
		return Num() - 1;
	}
	int32 AddUnique(const T& Item) { const int32 Found = Find(Item); return Found != INDEX_NONE ? Found : Add(Item); }
	void Append(const TArray& Other) { Append(Other.GetData(), Other.Num()); }
	void Append(const T* Data, int32 Count)
	{
		if (Count <= 0)
		{
			return;
		}
		// Data may lie in this array, and growing may move it.
		const size_t First = Items.size();
		const T* Old = Items.data();
		const bool bOwn = std::less_equal<const T*>()(Old, Data) && std::less<const T*>()(Data, Old + First);
		if constexpr (bBlockCopy)
		{
			const size_t Offset = bOwn ? size_t(Data - Old) : 0;
			RoomFor(First + size_t(Count));
			Items.resize(First + size_t(Count));
			std::memcpy(Items.data() + First, bOwn ? Items.data() + Offset : Data, size_t(Count) * sizeof(T));
		}
		else if (bOwn)
		{
			FStorage Copy(Data, Data + Count);
			Items.insert(Items.end(), std::make_move_iterator(Copy.begin()), std::make_move_iterator(Copy.end()));
		}
		else
		{
			Items.insert(Items.end(), Data, Data + Count);
		}
	}
	void Insert(const T& Item, int32 Index)
	{
		if constexpr (bBlockCopy)
		{
			const T Copy = Item;
			RoomFor(Items.size() + 1);
			Items.insert(Items.begin() + Index, Copy);
		}
		else
		{
			Items.insert(Items.begin() + Index, Item);
		}
	}
	void Insert(T&& Item, int32 Index)
	{
		if constexpr (bBlockCopy)
		{
			Insert(static_cast<const T&>(Item), Index);
		}
		else
		{
			Items.insert(Items.begin() + Index, std::move(Item));
		}
	}
	// Grows by Count default-initialised elements (plain types keep what the memory held); returns
	// the index of the first.
	int32 AddUninitialized(int32 Count = 1) { const int32 First = Num(); SetNumUninitialized(First + Count); return First; }
	int32 AddZeroed(int32 Count = 1) { const int32 First = Num(); SetNum(First + Count); return First; }
	// Grows with value-initialised elements (zero for plain types), or cuts.
	void SetNum(int32 Count)
	{
		if constexpr (bBlockCopy)
		{
			// As for copies: the library would fill one element at a time.
			const size_t Old = Items.size();
			RoomFor(size_t(Count));
			Items.resize(size_t(Count));
			if (Items.size() > Old)
			{
				std::fill_n(Items.data() + Old, Items.size() - Old, T());
			}
		}
		else if constexpr (std::is_trivially_default_constructible_v<T>)
		{
			Items.resize(size_t(Count), T());
		}
		else
		{
			Items.resize(size_t(Count));
		}
	}
	void SetNumUninitialized(int32 Count) { RoomFor(size_t(Count)); Items.resize(size_t(Count)); }
	void Reserve(int32 Count)
	{
		if constexpr (bBlockCopy)
		{
			ReserveByBlockCopy(Items, size_t(Count < 0 ? 0 : Count));
		}
		else
		{
			Items.reserve(size_t(Count < 0 ? 0 : Count));
		}
	}
	// Removes every element; Slack keeps room for that many.
	void Empty(int32 Slack = 0) { Items.clear(); Items.shrink_to_fit(); Items.reserve(size_t(Slack)); }
	// Removes every element and keeps the capacity.
	void Reset() { Items.clear(); }
	void Shrink() { Items.shrink_to_fit(); }

	void RemoveAt(int32 Index, int32 Count = 1) { Items.erase(Items.begin() + Index, Items.begin() + Index + Count); }
	// Removes an element by moving the last one into its place (order not kept).
	void RemoveAtSwap(int32 Index) { if (Index != Num() - 1) { Items[size_t(Index)] = std::move(Items.back()); } Items.pop_back(); }
	T Pop() { T Item = std::move(Items.back()); Items.pop_back(); return Item; }
	// Removes every element equal to Item; returns how many.
	int32 Remove(const T& Item) { return RemoveAll([&](const T& E) { return E == Item; }); }
	template <typename P>
	int32 RemoveAll(P Predicate) { const auto Before = Items.size(); std::erase_if(Items, Predicate); return int32(Before - Items.size()); }

	int32 Find(const T& Item) const { for (size_t I = 0; I < Items.size(); ++I) { if (Items[I] == Item) { return int32(I); } } return INDEX_NONE; }
	int32 FindLast(const T& Item) const { for (size_t I = Items.size(); I-- > 0;) { if (Items[I] == Item) { return int32(I); } } return INDEX_NONE; }
	bool Contains(const T& Item) const { return Find(Item) != INDEX_NONE; }
	template <typename P>
	const T* FindByPredicate(P Predicate) const { for (const T& E : Items) { if (Predicate(E)) { return &E; } } return nullptr; }
	template <typename P>
	T* FindByPredicate(P Predicate) { for (T& E : Items) { if (Predicate(E)) { return &E; } } return nullptr; }
	template <typename P>
	bool ContainsByPredicate(P Predicate) const { return FindByPredicate(Predicate) != nullptr; }

	void Sort() { std::sort(Items.begin(), Items.end()); }
	template <typename P>
	void Sort(P Less) { std::sort(Items.begin(), Items.end(), Less); }
	template <typename P>
	void StableSort(P Less) { std::stable_sort(Items.begin(), Items.end(), Less); }

	friend bool operator==(const TArray& A, const TArray& B) { return A.Items == B.Items; }

	auto begin() { return Items.begin(); }
	auto end() { return Items.end(); }
	auto begin() const { return Items.begin(); }
	auto end() const { return Items.end(); }
	FStorage& GetStd() { return Items; }
	const FStorage& GetStd() const { return Items; }

private:
	// The element allocator is not std::allocator, so the standard library copies and moves plain
	// elements one by one; copies and growth of such arrays go through memcpy instead (a 100 KB
	// payload copied a byte at a time costs some 80 us).
	static constexpr bool bBlockCopy = std::is_trivially_copyable_v<T> && std::is_trivially_default_constructible_v<T>;

	// Plain types: room for Count elements, made here before the library would grow the storage
	// (moving the elements one at a time); at least doubling, as the library does.
	void RoomFor(size_t Count)
	{
		if constexpr (bBlockCopy)
		{
			if (Count > Items.capacity())
			{
				ReserveByBlockCopy(Items, std::max(Count, 2 * Items.capacity()));
			}
		}
	}

	FStorage Items;
};
