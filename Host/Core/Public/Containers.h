// The host containers: TArray (HostArray.h), TMap (a hash map that keeps insertion order) and
// TSet (a hash set), thin layers over the standard library with the host's operation names. Keys
// hash with GetTypeHash when the key type has one (FString, FName, FGuid: case-insensitive where the
// type's equality is), else std::hash.
//
// Threads: like the standard containers: concurrent readers are safe, writers need a lock.
#pragma once

#include "CoreTypes.h"
#include "HostArray.h"

#include <functional>
#include <initializer_list>
#include <iterator>
#include <list>
#include <unordered_map>
#include <unordered_set>
#include <utility>

template <typename T>
struct THostHash
{
	size_t operator()(const T& Value) const
	{
		if constexpr (requires { GetTypeHash(Value); })
		{
			return size_t(GetTypeHash(Value));
		}
		else
		{
			return std::hash<T>{}(Value);
		}
	}
};

template <typename K, typename V>
struct TPair
{
	K Key;
	V Value;
};

// Iteration follows insertion order; a re-added key keeps its place and takes the new value.
template <typename K, typename V>
class TMap
{
	using FPair = TPair<K, V>;
	struct FKeyHash { size_t operator()(const K* Key) const { return THostHash<K>{}(*Key); } };
	struct FKeyEqual { bool operator()(const K* A, const K* B) const { return *A == *B; } };

public:
	TMap() = default;
	TMap(const TMap& Other) { for (const FPair& P : Other) { Add(P.Key, P.Value); } }
	TMap(TMap&&) = default;
	TMap& operator=(const TMap& Other) { if (this != &Other) { Empty(); for (const FPair& P : Other) { Add(P.Key, P.Value); } } return *this; }
	TMap& operator=(TMap&&) = default;

	int32 Num() const { return int32(Pairs.size()); }
	bool IsEmpty() const { return Pairs.empty(); }
	void Empty() { Index.clear(); Pairs.clear(); }

	// Sets Key to Value (replacing an equal key's value) and returns the stored value.
	V& Add(const K& Key, V Value)
	{
		if (V* Found = Find(Key)) { *Found = std::move(Value); return *Found; }
		Pairs.push_back(FPair{ Key, std::move(Value) });
		Index.emplace(&Pairs.back().Key, std::prev(Pairs.end()));
		return Pairs.back().Value;
	}
	V& FindOrAdd(const K& Key) { if (V* Found = Find(Key)) { return *Found; } return Add(Key, V()); }
	V* Find(const K& Key) { auto It = Index.find(&Key); return It == Index.end() ? nullptr : &It->second->Value; }
	const V* Find(const K& Key) const { auto It = Index.find(&Key); return It == Index.end() ? nullptr : &It->second->Value; }
	V FindRef(const K& Key) const { const V* Found = Find(Key); return Found ? *Found : V(); }
	// The stored key equal to Key (its original case), or null.
	const K* FindKey(const K& Key) const { auto It = Index.find(&Key); return It == Index.end() ? nullptr : &It->second->Key; }
	bool Contains(const K& Key) const { return Index.find(&Key) != Index.end(); }
	// Removes Key; returns 1 when it was present, else 0.
	int32 Remove(const K& Key)
	{
		auto It = Index.find(&Key);
		if (It == Index.end()) { return 0; }
		auto PairIt = It->second;
		Index.erase(It);
		Pairs.erase(PairIt);
		return 1;
	}
	V& operator[](const K& Key) { return FindOrAdd(Key); }

	auto begin() { return Pairs.begin(); }
	auto end() { return Pairs.end(); }
	auto begin() const { return Pairs.begin(); }
	auto end() const { return Pairs.end(); }

private:
	std::list<FPair> Pairs;
	std::unordered_map<const K*, typename std::list<FPair>::iterator, FKeyHash, FKeyEqual> Index;
};

template <typename T>
class TSet
{
public:
	TSet() = default;
	TSet(std::initializer_list<T> InItems) { for (const T& Item : InItems) { Add(Item); } }

	int32 Num() const { return int32(Items.size()); }
	void Add(const T& Item) { Items.insert(Item); }
	bool Contains(const T& Item) const { return Items.find(Item) != Items.end(); }
	const T* Find(const T& Item) const { auto It = Items.find(Item); return It == Items.end() ? nullptr : &*It; }
	int32 Remove(const T& Item) { return int32(Items.erase(Item)); }
	void Empty() { Items.clear(); }
	TArray<T> Array() const { TArray<T> Result; for (const T& Item : Items) { Result.Add(Item); } return Result; }

	auto begin() const { return Items.begin(); }
	auto end() const { return Items.end(); }

private:
	std::unordered_set<T, THostHash<T>> Items;
};
