// The store's key index: key to record, keys compared without regard to case (as FString's ==
// does), iterated in the order keys were first added. Built for the Set and Get hot path: the hash
// takes four text units per step and the comparison tries an exact match before the case-blind one.
//
// Threads: not thread-safe; the store's lock serialises every call.
#pragma once

#include "HostString.h"
#include "PropertyStoreFormat.h"

#include <unordered_map>
#include <vector>

class FPropertyStoreKeyMap
{
public:
	using FRecord = PropertyStoreFormat::FRecord;

	FRecord* Find(const FString& Key)
	{
		const auto Found = Records.find(Key);
		return Found == Records.end() ? nullptr : &Found->second;
	}

	const FRecord* Find(const FString& Key) const { return const_cast<FPropertyStoreKeyMap*>(this)->Find(Key); }

	// Adds a key that Find did not find.
	void Add(const FString& Key, const FRecord& Record) { Order.push_back(&*Records.emplace(Key, Record).first); }

	void Empty()
	{
		Order.clear();
		Records.clear();
	}

	// Calls Visitor(key, record) in first-appearance order.
	template <typename F>
	void ForEach(F&& Visitor) const
	{
		for (const auto* Entry : Order)
		{
			Visitor(Entry->first, static_cast<const FRecord&>(Entry->second));
		}
	}

	template <typename F>
	void ForEach(F&& Visitor)
	{
		for (auto* Entry : Order)
		{
			Visitor(Entry->first, Entry->second);
		}
	}

private:
	struct FHash
	{
		size_t operator()(const FString& Key) const
		{
			const std::u16string_view Units = Key.View();
			uint64 Hash = 0x9E3779B97F4A7C15ull ^ Units.size();
			for (size_t Index = 0; Index < Units.size(); Index += 4)
			{
				uint64 Word = 0;
				for (size_t Lane = 0; Lane < 4 && Index + Lane < Units.size(); ++Lane)
				{
					Word |= uint64(HostChar::ToLower(Units[Index + Lane])) << (16 * Lane);
				}
				Hash = (Hash ^ Word) * 0xFF51AFD7ED558CCDull;
				Hash ^= Hash >> 32;
			}
			return size_t(Hash);
		}
	};

	struct FEqual
	{
		bool operator()(const FString& A, const FString& B) const { return A.View() == B.View() || A == B; }
	};

	std::unordered_map<FString, FRecord, FHash, FEqual> Records;
	std::vector<std::pair<const FString, FRecord>*> Order;
};
