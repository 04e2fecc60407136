// The lanes of the recording threads: which lane a thread appends to for a cache, and what
// becomes of lanes when their thread ends or their cache goes.
#include "EventLane.h"

using EventLane::FSpinGuard;

namespace
{
	std::atomic<uint64> NextLanesId{ 1 };
}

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
	const FScopeLock Guard(RegistryLock);
	for (const std::shared_ptr<FEventLane>& Lane : Lanes)
	{
		// A thread keeps its slot until it next looks for a lane: only the lane's shell stays.
		const FSpinGuard LaneGuard(Lane->Busy);
		const FSpinGuard SparesGuard(Lane->SparesBusy);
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
			const FScopeLock Guard(RegistryLock);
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

