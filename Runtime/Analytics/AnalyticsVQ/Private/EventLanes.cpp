#include "EventLanes.h"

#include <algorithm>
#include <deque>
#include <limits>

namespace
{
	// A lane's first block is small, later ones larger: a thread that records now and then keeps
	// little memory, a busy one few allocations.
	constexpr size_t FirstBlockBytes = 4096;
	constexpr size_t LargestBlockBytes = 65536;
	// Room for the events of a block: one per 96 bytes of text covers events far smaller than
	// usual ones; a block whose event records run out is full.
	constexpr size_t TextBytesPerEvent = 96;
	// Emptied blocks a lane keeps for reuse: their pages are already in memory.
	constexpr size_t SpareBlocks = 4;

	std::atomic<uint64> NextLanesId{ 1 };

	void CpuRelax()
	{
#if defined(__x86_64__) || defined(__i386__)
		__builtin_ia32_pause();
#endif
	}

	class FSpinGuard
	{
	public:
		explicit FSpinGuard(std::atomic<bool>& InBusy)
			: Busy(InBusy)
		{
			while (Busy.exchange(true, std::memory_order_acquire))
			{
				while (Busy.load(std::memory_order_relaxed))
				{
					CpuRelax();
				}
			}
		}
		~FSpinGuard() { Busy.store(false, std::memory_order_release); }
		FSpinGuard(const FSpinGuard&) = delete;
		FSpinGuard& operator=(const FSpinGuard&) = delete;

	private:
		std::atomic<bool>& Busy;
	};

	struct FLaneBlock
	{
		std::vector<uint8> Text;
		std::vector<FLaneEvent> Events;
		// The collector's place: events before it have been handed over.
		size_t Next = 0;
	};
	using FBlockPtr = std::unique_ptr<FLaneBlock>;
}

struct FEventLane
{
	// Held by the thread while it appends one event, and by the collector while it swaps blocks.
	std::atomic<bool> Busy{ false };
	std::atomic<bool> bThreadGone{ false };
	std::atomic<bool> bCacheGone{ false };
	// Under Busy.
	FBlockPtr Current;
	std::vector<FBlockPtr> Filled;
	std::vector<FBlockPtr> Spares;
	int64 PendingBytes = 0;
	size_t NextBlockBytes = FirstBlockBytes;
	// The collector's alone, on lines apart from what the thread writes.
	alignas(64) std::deque<FBlockPtr> Taken;

	const FLaneEvent* Head() const
	{
		return Taken.empty() ? nullptr : &Taken.front()->Events[Taken.front()->Next];
	}

	// Under Busy: a block with room for Bytes more text and one more event.
	FLaneBlock& BlockFor(size_t Bytes)
	{
		FLaneBlock* Block = Current.get();
		if (Block && Block->Text.capacity() - Block->Text.size() >= Bytes && Block->Events.size() < Block->Events.capacity())
		{
			return *Block;
		}
		if (Block)
		{
			Filled.push_back(std::move(Current));
		}
		if (!Spares.empty() && Spares.back()->Text.capacity() >= Bytes)
		{
			Current = std::move(Spares.back());
			Spares.pop_back();
		}
		else
		{
			Current = std::make_unique<FLaneBlock>();
			Current->Text.reserve(std::max(NextBlockBytes, Bytes));
			Current->Events.reserve(std::max<size_t>(NextBlockBytes / TextBytesPerEvent, 1));
			NextBlockBytes = std::min(NextBlockBytes * 2, LargestBlockBytes);
		}
		return *Current;
	}
};

namespace
{
	struct FLaneSlot
	{
		uint64 LanesId;
		std::shared_ptr<FEventLane> Lane;
	};

	// The lanes of this thread, the most recently used first.
	struct FThreadLanes
	{
		std::vector<FLaneSlot> Slots;
		~FThreadLanes()
		{
			for (FLaneSlot& Slot : Slots)
			{
				Slot.Lane->bThreadGone.store(true);
			}
		}
	};
	thread_local FThreadLanes ThisThread;
	// The lane used last, apart from ThisThread: trivial thread-locals are read without the
	// guard that one with a destructor needs.
	thread_local uint64 LastLanesId = 0;
	thread_local FEventLane* LastLane = nullptr;
}

FEventLanes::FEventLanes()
	: Id(NextLanesId.fetch_add(1))
{
}

FEventLanes::~FEventLanes()
{
	std::lock_guard Guard(RegistryLock);
	for (const std::shared_ptr<FEventLane>& Lane : Lanes)
	{
		// A thread keeps its slot until it next looks for a lane: only the lane's shell stays.
		const FSpinGuard LaneGuard(Lane->Busy);
		Lane->bCacheGone.store(true);
		Lane->Current.reset();
		Lane->Filled.clear();
		Lane->Spares.clear();
		Lane->Taken.clear();
	}
}

FEventLane& FEventLanes::ThisThreadLane()
{
	if (LastLanesId == Id)
	{
		return *LastLane;
	}
	return AddThisThreadLane();
}

FEventLane& FEventLanes::AddThisThreadLane()
{
	std::vector<FLaneSlot>& Slots = ThisThread.Slots;
	std::erase_if(Slots, [](const FLaneSlot& Slot) { return Slot.Lane->bCacheGone.load(); });
	auto Found = std::find_if(Slots.begin(), Slots.end(), [this](const FLaneSlot& Slot) { return Slot.LanesId == Id; });
	if (Found == Slots.end())
	{
		auto Lane = std::make_shared<FEventLane>();
		{
			std::lock_guard Guard(RegistryLock);
			Lanes.push_back(Lane);
		}
		Slots.insert(Slots.begin(), FLaneSlot{ Id, std::move(Lane) });
	}
	else
	{
		std::rotate(Slots.begin(), Found, Found + 1);
	}
	LastLanesId = Id;
	LastLane = Slots.front().Lane.get();
	return *LastLane;
}

int64 FEventLanes::Append(const uint8* Text, const FLaneEvent& Event)
{
	FEventLane& Lane = ThisThreadLane();
	int64 Pending = 0;
	{
		const FSpinGuard Guard(Lane.Busy);
		// Read with the lane held: a collector that reads its cutoff and then swaps this lane
		// either waits for this event or sees a stamp past its cutoff.
		const FTimeStamp Stamp = FPlatformTime::Stamp();
		FLaneBlock& Block = Lane.BlockFor(size_t(Event.TextBytes));
		// Filled in place: a copy of the whole record, just after writing parts of it, would
		// read back stores that the processor cannot forward.
		FLaneEvent& Record = Block.Events.emplace_back(Event);
		Record.Order = Stamp.Order;
		Record.UtcTicks = Stamp.Utc.GetTicks();
		Record.TextStart = int32(Block.Text.size());
		Block.Text.insert(Block.Text.end(), Text, Text + Event.TextBytes);
		Pending = Lane.PendingBytes += Event.TextBytes;
	}
	// Sequentially consistent, as Collect's clearing: a collector that clears the flag before
	// this load has this event or sees the flag set again.
	if (!bAppended.load())
	{
		bAppended.store(true);
	}
	return Pending;
}

void FEventLanes::Collect(ITake& Into)
{
	// Every event stamped before the last cutoff was taken then: those still waiting go first,
	// before the lanes are touched (recording threads then lose their lanes' lines less often);
	// a Collect that is not stopped early ends with a fresh cutoff's events handed over too.
	bool bTookBlocks = false;
	for (;;)
	{
		FEventLane* Lane = NextLane(Cutoff);
		if (!Lane)
		{
			if (bTookBlocks)
			{
				break;
			}
			bAppended.store(false);
			Cutoff = FPlatformTime::Stamp().Order;
			TakeBlocks();
			bTookBlocks = true;
			continue;
		}
		FLaneBlock& Block = *Lane->Taken.front();
		const FLaneEvent& Event = Block.Events[Block.Next];
		const bool bMore = Into.Take(Event, Block.Text.data() + Event.TextStart);
		if (++Block.Next == Block.Events.size())
		{
			Block.Text.clear();
			Block.Events.clear();
			Block.Next = 0;
			FBlockPtr Done = std::move(Lane->Taken.front());
			Lane->Taken.pop_front();
			const FSpinGuard Guard(Lane->Busy);
			if (Done->Text.capacity() <= LargestBlockBytes && Lane->Spares.size() < SpareBlocks)
			{
				Lane->Spares.push_back(std::move(Done));
			}
		}
		if (!bMore)
		{
			break;
		}
	}
	ReleaseCollected();
}

void FEventLanes::TakeBlocks()
{
	{
		std::lock_guard Guard(RegistryLock);
		Collecting = Lanes;
	}
	for (const std::shared_ptr<FEventLane>& Lane : Collecting)
	{
		const FSpinGuard Guard(Lane->Busy);
		for (FBlockPtr& Block : Lane->Filled)
		{
			Lane->Taken.push_back(std::move(Block));
		}
		Lane->Filled.clear();
		if (Lane->Current && !Lane->Current->Events.empty())
		{
			Lane->Taken.push_back(std::move(Lane->Current));
		}
		Lane->PendingBytes = 0;
	}
}

FEventLane* FEventLanes::NextLane(int64 Cutoff) const
{
	FEventLane* Next = nullptr;
	int64 NextOrder = Cutoff;
	for (const std::shared_ptr<FEventLane>& Lane : Collecting)
	{
		const FLaneEvent* Head = Lane->Head();
		if (Head && Head->Order < NextOrder)
		{
			Next = Lane.get();
			NextOrder = Head->Order;
		}
	}
	return Next;
}

void FEventLanes::ReleaseCollected()
{
	bool bWaiting = false;
	bool bEnded = false;
	for (const std::shared_ptr<FEventLane>& Lane : Collecting)
	{
		bWaiting = bWaiting || !Lane->Taken.empty();
		bEnded = bEnded || (Lane->bThreadGone.load() && Lane->Taken.empty());
	}
	if (bWaiting)
	{
		// Events stamped after the cutoff are still to be handed over.
		bAppended.store(true);
	}
	if (!bEnded)
	{
		return;
	}
	std::lock_guard Guard(RegistryLock);
	std::erase_if(Lanes, [](const std::shared_ptr<FEventLane>& Lane) {
		if (!Lane->bThreadGone.load() || !Lane->Taken.empty())
		{
			return false;
		}
		const FSpinGuard LaneGuard(Lane->Busy);
		return Lane->Filled.empty() && (!Lane->Current || Lane->Current->Events.empty());
	});
}
