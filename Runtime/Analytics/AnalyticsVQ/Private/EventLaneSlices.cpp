// Slices of the lanes: every event appended so far, taken out at one moment and handed over in
// the order of their stamps by a thread other than the collecting one, without its lock.
#include "EventLane.h"

using EventLane::FBlockPtr;
using EventLane::FLaneBlock;
using EventLane::FSpinGuard;

FEventLanes::FSlice::FSlice() = default;
FEventLanes::FSlice::~FSlice() = default;
FEventLanes::FSlice::FSlice(FSlice&&) noexcept = default;
FEventLanes::FSlice& FEventLanes::FSlice::operator=(FSlice&&) noexcept = default;

namespace
{
	// Holds every lane of Lanes at once, in their order (only the collecting thread holds
	// more than one, so no two holders wait for each other).
	class FAllLanesGuard
	{
	public:
		explicit FAllLanesGuard(const std::vector<std::shared_ptr<FEventLane>>& InLanes)
			: Lanes(InLanes)
		{
			for (const std::shared_ptr<FEventLane>& Lane : Lanes)
			{
				Lane->SliceWaiting.store(true, std::memory_order_relaxed);
			}
			for (const std::shared_ptr<FEventLane>& Lane : Lanes)
			{
				FSpinGuard::Acquire(Lane->Busy);
			}
		}
		~FAllLanesGuard()
		{
			for (const std::shared_ptr<FEventLane>& Lane : Lanes)
			{
				FSpinGuard::Release(Lane->Busy);
				Lane->SliceWaiting.store(false, std::memory_order_relaxed);
			}
		}
		FAllLanesGuard(const FAllLanesGuard&) = delete;
		FAllLanesGuard& operator=(const FAllLanesGuard&) = delete;

	private:
		const std::vector<std::shared_ptr<FEventLane>>& Lanes;
	};
}

FEventLanes::FSlice FEventLanes::TakeSlice()
{
	{
		const FScopeLock Guard(RegistryLock);
		Collecting = Lanes;
	}
	FSlice Slice;
	for (const std::shared_ptr<FEventLane>& Lane : Collecting)
	{
		auto Part = std::make_unique<FSlice::FPart>();
		Part->Lane = Lane;
		Slice.Parts.push_back(std::move(Part));
	}
	bAppended.store(false);
	{
		// Every lane held at once: an event appended to any lane after the take was stamped
		// after every event in the slice, whichever lanes the two went to. Only pointers move
		// meanwhile (the collector's own Taken too: no thread appends to it).
		const FAllLanesGuard Guard(Collecting);
		for (const std::unique_ptr<FSlice::FPart>& Part : Slice.Parts)
		{
			FEventLane& Lane = *Part->Lane;
			Part->Filled.swap(Lane.Filled);
			if (Lane.Current && !Lane.Current->Events.empty())
			{
				Part->Current = std::move(Lane.Current);
			}
			Lane.PendingBytes = 0;
		}
	}
	for (const std::unique_ptr<FSlice::FPart>& Part : Slice.Parts)
	{
		Part->Blocks.swap(Part->Lane->Taken);
		for (FBlockPtr& Block : Part->Filled)
		{
			Part->Blocks.push_back(std::move(Block));
		}
		Part->Filled.clear();
		if (Part->Current)
		{
			Part->Blocks.push_back(std::move(Part->Current));
		}
	}
	std::erase_if(Slice.Parts, [](const std::unique_ptr<FSlice::FPart>& Part) { return Part->Blocks.empty(); });
	return Slice;
}

void FEventLanes::MergeSlice(FSlice& Slice, ITake& Into)
{
	// A slice holds every event of its blocks: no cutoff, unlike a lane's head.
	auto PartHead = [](const FSlice::FPart& Part) {
		if (Part.Blocks.empty())
		{
			return NoHead;
		}
		const FLaneBlock& Block = *Part.Blocks.front();
		return Block.Events[Block.Next].Order;
	};
	Slice.HeadOrders.resize(Slice.Parts.size());
	for (size_t Index = 0; Index < Slice.Parts.size(); ++Index)
	{
		Slice.HeadOrders[Index] = PartHead(*Slice.Parts[Index]);
	}
	for (;;)
	{
		const size_t Index = EarliestHead(Slice.HeadOrders);
		if (Index == Slice.HeadOrders.size())
		{
			break;
		}
		FSlice::FPart* const Next = Slice.Parts[Index].get();
		FLaneBlock& Block = *Next->Blocks.front();
		const FLaneEvent& Event = Block.Events[Block.Next];
		Into.Take(Event, Block.Text.data() + Event.TextStart);
		Next->Lane->HandedOver(Next->Blocks);
		Slice.HeadOrders[Index] = PartHead(*Next);
	}
	Slice.Parts.clear();
	Slice.HeadOrders.clear();
}
