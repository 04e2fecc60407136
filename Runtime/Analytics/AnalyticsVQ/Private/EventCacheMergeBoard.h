// Where merges made outside the event cache's lock hand over what they built. Each merge gets a
// ticket as it begins, in the order the merges begin; what it built is taken out in ticket order,
// once it and every merge before it have ended, so that payloads leave in the order of the
// slices they were built from, whichever merge ends first.
//
// Threads: Begin and TakeNext with the cache's lock held (one thread at a time); End on the
// merging thread, without it; Issued, Running and WaitBelow on any thread. Nothing blocks
// beyond the board's own short lock, except WaitBelow, which spins until merges end.
#pragma once

#include "HostMutex.h"
#include "SpinWait.h"

#include <atomic>
#include <map>
#include <optional>

template <typename ResultType>
class TMergeBoard
{
public:
	struct FReady
	{
		uint64 Ticket = 0;
		ResultType Result;
	};

	// The ticket of a merge that begins now.
	uint64 Begin()
	{
		const uint64 Ticket = IssuedTickets.load(std::memory_order_relaxed);
		IssuedTickets.store(Ticket + 1);
		InFlight.fetch_add(1);
		return Ticket;
	}
	// Hands over what the merge of Ticket built; the merge has then ended.
	void End(uint64 Ticket, ResultType&& Result)
	{
		{
			const FScopeLock Guard(Lock);
			Ended.emplace(Ticket, std::move(Result));
			uint64 Below = EndedBelow.load(std::memory_order_relaxed);
			while (Ended.contains(Below))
			{
				++Below;
			}
			EndedBelow.store(Below);
		}
		InFlight.fetch_sub(1);
	}
	// Tickets given so far: the next merge gets this one.
	uint64 Issued() const { return IssuedTickets.load(); }
	// Merges begun and not ended.
	int32 Running() const { return InFlight.load(); }
	// Waits until every merge with a ticket below Ticket has ended.
	void WaitBelow(uint64 Ticket) const
	{
		while (EndedBelow.load() < Ticket)
		{
			SpinWait::CpuRelax();
		}
	}
	// Takes out the next result in ticket order, when its merge and every earlier one have ended;
	// none otherwise. Without the board's lock when every merge begun has been taken out (the
	// usual case of a cache that one thread records into, and of every event with a journal),
	// and then allocating nothing.
	std::optional<FReady> TakeNext()
	{
		const uint64 Next = TakenBelow.load(std::memory_order_relaxed);
		if (Next == IssuedTickets.load(std::memory_order_relaxed))
		{
			return std::nullopt;
		}
		const FScopeLock Guard(Lock);
		const auto Found = Ended.find(Next);
		if (Found == Ended.end())
		{
			return std::nullopt;
		}
		std::optional<FReady> Out(FReady{ Next, std::move(Found->second) });
		Ended.erase(Found);
		TakenBelow.store(Next + 1, std::memory_order_relaxed);
		return Out;
	}

private:
	std::atomic<uint64> IssuedTickets{ 0 };
	// The first ticket whose merge has not ended.
	std::atomic<uint64> EndedBelow{ 0 };
	std::atomic<int32> InFlight{ 0 };
	FMutex Lock;
	// What ended merges built, by ticket, until taken out.
	std::map<uint64, ResultType> Ended GUARDED_BY(Lock);
	// The first ticket not taken out; written by TakeNext alone, which Begin never runs beside.
	std::atomic<uint64> TakenBelow{ 0 };
};
