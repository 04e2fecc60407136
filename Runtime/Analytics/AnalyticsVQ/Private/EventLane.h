// One recording thread's lane of an event cache (see EventLanes.h): the blocks its events are
// appended to, the spare blocks it reuses, and what the collector has taken from it.
//
// Threads: the fields under Busy belong to whoever holds it (the lane's thread appending one
// event, or the collector swapping blocks); Taken belongs to the collector alone.
#pragma once

#include "EventLanes.h"
#include "SpinWait.h"

#include <algorithm>
#include <deque>

namespace EventLane
{
	// A lane's first block is small, later ones larger: a thread that records now and then keeps
	// little memory, a busy one few allocations.
	inline constexpr size_t FirstBlockBytes = 4096;
	inline constexpr size_t LargestBlockBytes = 65536;
	// Room for the events of a block: one per 96 bytes of text covers events far smaller than
	// usual ones; a block whose event records run out is full.
	inline constexpr size_t TextBytesPerEvent = 96;
	// Emptied blocks a lane keeps for reuse: their pages are already in memory.
	inline constexpr size_t SpareBlocks = 4;

	using SpinWait::CpuRelax;

	// Holds a lane's flag: its thread for one event, the collector to swap blocks.
	class FSpinGuard
	{
	public:
		explicit FSpinGuard(std::atomic<bool>& InBusy)
			: Busy(InBusy)
		{
			Acquire(Busy);
		}
		~FSpinGuard() { Release(Busy); }
		static void Acquire(std::atomic<bool>& Flag)
		{
			while (Flag.exchange(true, std::memory_order_acquire))
			{
				while (Flag.load(std::memory_order_relaxed))
				{
					CpuRelax();
				}
			}
		}
		static void Release(std::atomic<bool>& Flag) { Flag.store(false, std::memory_order_release); }
		FSpinGuard(const FSpinGuard&) = delete;
		FSpinGuard& operator=(const FSpinGuard&) = delete;

	private:
		std::atomic<bool>& Busy;
	};

	struct FLaneBlock
	{
		// The events' texts are its first Used bytes; past them, up to its size, is room a writer
		// has grown already, kept when the block is emptied and reused.
		TArray<uint8>::FStorage Text;
		size_t Used = 0;
		std::vector<FLaneEvent> Events;
		// The collector's place: events before it have been handed over.
		size_t Next = 0;
	};
	using FBlockPtr = std::unique_ptr<FLaneBlock>;
}

// One lane's blocks in a slice, the earliest first.
struct FEventLanes::FSlice::FPart
{
	std::shared_ptr<FEventLane> Lane;
	std::deque<EventLane::FBlockPtr> Blocks;
	// The lane's filled and current blocks as they were swapped out, joined to Blocks after.
	std::vector<EventLane::FBlockPtr> Filled;
	EventLane::FBlockPtr Current;
};

struct FEventLane
{
	using FBlockPtr = EventLane::FBlockPtr;
	using FLaneBlock = EventLane::FLaneBlock;
	// Held by the thread while it appends one event, and by the collector while it swaps blocks.
	std::atomic<bool> Busy{ false };
	// Set while a slice is taken: the thread then waits before its next append, else it would
	// take Busy back again and again ahead of the collector, who holds the other lanes meanwhile.
	std::atomic<bool> SliceWaiting{ false };
	std::atomic<bool> bThreadGone{ false };
	std::atomic<bool> bCacheGone{ false };
	// Under Busy.
	FBlockPtr Current;
	std::vector<FBlockPtr> Filled;
	// Held for Spares, after Busy when both are: a merge gives blocks back without waiting for
	// the thread's appends.
	std::atomic<bool> SparesBusy{ false };
	std::vector<FBlockPtr> Spares;
	int64 PendingBytes = 0;
	size_t NextBlockBytes = EventLane::FirstBlockBytes;
	// The collector's alone, on lines apart from what the thread writes.
	alignas(64) std::deque<FBlockPtr> Taken;

	const FLaneEvent* Head() const
	{
		return Taken.empty() ? nullptr : &Taken.front()->Events[Taken.front()->Next];
	}

	// Under Busy: a block with room for Bytes more text and one more event.
	FLaneBlock& BlockFor(size_t Bytes);
	// Takes back a block whose events were all handed over (not under Busy): kept as a spare
	// when there is room for it.
	void GiveBack(FBlockPtr Done);
	// The front block of Blocks (taken from this lane) has handed its next event over: moves
	// on to the following one, and gives the block back once every event of it is handed over.
	void HandedOver(std::deque<FBlockPtr>& Blocks)
	{
		FLaneBlock& Block = *Blocks.front();
		if (++Block.Next == Block.Events.size())
		{
			FBlockPtr Done = std::move(Blocks.front());
			Blocks.pop_front();
			GiveBack(std::move(Done));
		}
	}
};
