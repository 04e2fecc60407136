// The recording threads' own buffers of one event cache. Each thread that records into the cache
// gets a lane: the encoded texts of its events, block after block, each event with its time
// stamp. A thread appends to its lane under the lane's own flag, which only the cache's reader
// ever contends for, so threads recording at once share no memory at all. The reader (the
// cache, under its lock) takes every lane's blocks and hands the events over in the order of
// their stamps: an event recorded after another event's call returned always comes later,
// whichever threads recorded them. A slice takes every lane's blocks at one moment instead,
// for another thread to hand over without the reader's lock.
//
// Threads: Append on any thread (each thread its own lane); Collect, TakeSlice, HasEvents and
// the destructor on one thread at a time (the cache holds its lock); MergeSlice on any thread,
// for a slice it alone holds. A lane outlives its thread until its events are collected, and
// its cache through the thread's reference to it.
#pragma once

#include "Containers.h"
#include "DateTime.h"
#include "HostMutex.h"

#include <atomic>
#include <limits>
#include <memory>
#include <vector>

struct FEventLane;

// One event as its thread encoded it (FPayloadWriter::EventParts): its text is
// [TextStart, TextStart + TextBytes) of its block, the head ending at HeadEnd.
struct FLaneEvent
{
	int64 Order;
	int64 UtcTicks;
	int64 OwnEstimate;
	int32 TextStart;
	int32 HeadEnd;
	int32 TextBytes;
};

class FEventLanes
{
public:
	FEventLanes();
	// Tells threads still holding a lane of this cache that it is gone.
	~FEventLanes();
	FEventLanes(const FEventLanes&) = delete;
	FEventLanes& operator=(const FEventLanes&) = delete;

	// Writes one event's text straight into a lane's block: the bytes from Start on, within the
	// buffer's size or growing it, and Record's HeadEnd, TextBytes and OwnEstimate. Called with
	// the lane held, so it may neither log nor record; a writer whose destructor logs is kept
	// by the caller until Append returns.
	class IWrite
	{
	public:
		virtual void Write(TArray<uint8>::FStorage& Text, int32 Start, FLaneEvent& Record) = 0;

	protected:
		~IWrite() = default;
	};

	// Appends an event to this thread's lane, its text written by Event into room for at least
	// Room bytes, and stamps it now (its Order, UtcTicks and TextStart are set here). Returns
	// the lane's bytes waiting to be collected, so a thread can tell when to collect itself.
	// Never blocks beyond a reader swapping the lane's blocks out.
	int64 Append(size_t Room, IWrite& Event);

	// True when an event may have been appended since the last Collect began. No lock.
	bool HasEvents() const { return bAppended.load(); }
	// The flag HasEvents reads, for a caller that tests it inline.
	const std::atomic<bool>& AppendedFlag() const { return bAppended; }

	// Receives collected events; Text is the event's text, valid during the call only. Returns
	// false to stop: the events not handed over yet wait for the next Collect, ahead of later ones.
	class ITake
	{
	public:
		virtual bool Take(const FLaneEvent& Event, const uint8* Text) = 0;

	protected:
		~ITake() = default;
	};

	// Hands every event stamped before this call to Into, in stamp order; events stamped later
	// wait for the next call. Into may append events (a log line may record one), not collect.
	void Collect(ITake& Into);

	// Every event appended so far, taken out of the lanes at one moment so that another thread
	// can hand them over (MergeSlice) while the lanes take new ones: each event appended after
	// the take comes after all of them.
	class FSlice
	{
	public:
		FSlice();
		~FSlice();
		FSlice(FSlice&&) noexcept;
		FSlice& operator=(FSlice&&) noexcept;
		bool IsEmpty() const { return Parts.empty(); }
		// One lane's blocks (EventLane.h).
		struct FPart;

	private:
		friend class FEventLanes;
		std::vector<std::unique_ptr<FPart>> Parts;
		// The stamp of each part's next event (NoHead when it has none), as HeadOrders is for
		// the collector's lanes.
		std::vector<int64> HeadOrders;
	};
	// Takes the slice, on the thread that collects (as Collect): the events an earlier Collect
	// left come first.
	FSlice TakeSlice();
	// Hands Slice's events to Into in stamp order, on any thread and without the collecting
	// thread's lock; the slice's blocks go back to their lanes for reuse.
	static void MergeSlice(FSlice& Slice, ITake& Into);
	// Sets the flag HasEvents reads: the events of a slice are to be handed over.
	void MarkPending() { bAppended.store(true); }

private:
	void TakeBlocks();
	// The stamp of Lane's next event before Cutoff; NoHead when it has none.
	int64 HeadOrder(const FEventLane& Lane) const;
	// Reads every collected lane's HeadOrder afresh.
	void ReadHeads();
	// The index of the earliest of Orders (a lane's or a part's next event each, NoHead for
	// none); Orders.size() when every one is NoHead.
	static size_t EarliestHead(const std::vector<int64>& Orders);
	// Gives emptied blocks back to their lanes and forgets lanes whose thread has ended.
	void ReleaseCollected();
	FEventLane& ThisThreadLane();
	FEventLane& AddThisThreadLane();

	const uint64 Id;
	FMutex RegistryLock;
	std::vector<std::shared_ptr<FEventLane>> Lanes GUARDED_BY(RegistryLock);
	// Copies of Lanes as of the last time their blocks were taken: a Collect must not hold
	// RegistryLock while events are handed over. Every event stamped before Cutoff was in a
	// block taken then.
	std::vector<std::shared_ptr<FEventLane>> Collecting;
	int64 Cutoff = 0;
	// HeadOrder of each lane of Collecting, kept side by side so that finding the next event
	// reads one short array rather than every lane's block.
	static constexpr int64 NoHead = std::numeric_limits<int64>::max();
	std::vector<int64> HeadOrders;
	// Set by an appending thread that finds it clear, cleared when a Collect begins: a line that
	// recording threads only read while it stays set.
	alignas(64) std::atomic<bool> bAppended{ false };
};
