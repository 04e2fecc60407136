// Appending to a lane, and collecting every lane's events in the order of their stamps.
#include "EventLane.h"

using EventLane::FBlockPtr;
using EventLane::FLaneBlock;
using EventLane::FSpinGuard;

FLaneBlock& FEventLane::BlockFor(size_t Bytes)
{
	FLaneBlock* Block = Current.get();
	if (Block && Block->Text.capacity() - Block->Used >= Bytes && Block->Events.size() < Block->Events.capacity())
	{
		return *Block;
	}
	if (Block)
	{
		Filled.push_back(std::move(Current));
	}
	{
		const FSpinGuard Guard(SparesBusy);
		if (!Spares.empty() && Spares.back()->Text.capacity() >= Bytes)
		{
			Current = std::move(Spares.back());
			Spares.pop_back();
		}
	}
	if (!Current)
	{
		Current = std::make_unique<FLaneBlock>();
		Current->Text.reserve(std::max(NextBlockBytes, Bytes));
		Current->Events.reserve(std::max<size_t>(NextBlockBytes / EventLane::TextBytesPerEvent, 1));
		NextBlockBytes = std::min(NextBlockBytes * 2, EventLane::LargestBlockBytes);
	}
	return *Current;
}

void FEventLane::GiveBack(FBlockPtr Done)
{
	Done->Used = 0;
	Done->Events.clear();
	Done->Next = 0;
	const FSpinGuard Guard(SparesBusy);
	// A lane whose cache is gone keeps nothing (its thread may hold it a while).
	if (!bCacheGone.load() && Done->Text.capacity() <= EventLane::LargestBlockBytes && Spares.size() < EventLane::SpareBlocks)
	{
		Spares.push_back(std::move(Done));
	}
}

int64 FEventLanes::Append(size_t Room, IWrite& Event)
{
	FEventLane& Lane = ThisThreadLane();
	int64 Pending = 0;
	while (Lane.SliceWaiting.load(std::memory_order_relaxed)) [[unlikely]]
	{
		EventLane::CpuRelax();
	}
	{
		const FSpinGuard Guard(Lane.Busy);
		FLaneBlock& Block = Lane.BlockFor(Room);
		// Written in place: a copy of the whole record, just after writing parts of it, would
		// read back stores that the processor cannot forward.
		FLaneEvent& Record = Block.Events.emplace_back();
		const int32 Start = int32(Block.Used);
		Event.Write(Block.Text, Start, Record);
		// Read with the lane held: a collector that reads its cutoff and then swaps this lane
		// either waits for this event or sees a stamp past its cutoff.
		const FTimeStamp Stamp = FPlatformTime::Stamp();
		Record.Order = Stamp.Order;
		Record.UtcTicks = Stamp.Utc.GetTicks();
		Record.TextStart = Start;
		Block.Used += size_t(Record.TextBytes);
		Pending = Lane.PendingBytes += Record.TextBytes;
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
	ReadHeads();
	for (;;)
	{
		const size_t Index = EarliestHead(HeadOrders);
		if (Index == HeadOrders.size())
		{
			if (bTookBlocks)
			{
				break;
			}
			bAppended.store(false);
			Cutoff = FPlatformTime::Stamp().Order;
			TakeBlocks();
			ReadHeads();
			bTookBlocks = true;
			continue;
		}
		FEventLane* const Lane = Collecting[Index].get();
		FLaneBlock& Block = *Lane->Taken.front();
		const FLaneEvent& Event = Block.Events[Block.Next];
		const bool bMore = Into.Take(Event, Block.Text.data() + Event.TextStart);
		Lane->HandedOver(Lane->Taken);
		HeadOrders[Index] = HeadOrder(*Lane);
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
		const FScopeLock Guard(RegistryLock);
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

int64 FEventLanes::HeadOrder(const FEventLane& Lane) const
{
	const FLaneEvent* Head = Lane.Head();
	return Head && Head->Order < Cutoff ? Head->Order : NoHead;
}

void FEventLanes::ReadHeads()
{
	HeadOrders.resize(Collecting.size());
	for (size_t Index = 0; Index < Collecting.size(); ++Index)
	{
		HeadOrders[Index] = HeadOrder(*Collecting[Index]);
	}
}

size_t FEventLanes::EarliestHead(const std::vector<int64>& Orders)
{
	size_t Next = Orders.size();
	int64 NextOrder = NoHead;
	for (size_t Index = 0; Index < Orders.size(); ++Index)
	{
		if (Orders[Index] < NextOrder)
		{
			Next = Index;
			NextOrder = Orders[Index];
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
	const FScopeLock Guard(RegistryLock);
	std::erase_if(Lanes, [](const std::shared_ptr<FEventLane>& Lane) {
		if (!Lane->bThreadGone.load() || !Lane->Taken.empty())
		{
			return false;
		}
		const FSpinGuard LaneGuard(Lane->Busy);
		return Lane->Filled.empty() && (!Lane->Current || Lane->Current->Events.empty());
	});
}
