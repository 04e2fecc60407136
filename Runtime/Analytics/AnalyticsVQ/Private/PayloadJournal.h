// The journal that the provider attaches to its event cache when the delivery spool is on: the
// payload being built lives in a spool file as well as in memory, event by event, so a crash
// loses none of it; a finished payload's file is kept, locked, under a ticket until the upload
// takes it. A file that cannot be made or grown is counted and the payload goes on in memory.
//
// Threads: OnEventAdded, OnPayloadFinished and SetParams run under the event cache's lock (the
// cache calls the first two; the provider takes the lock for the third). TakeFinished may be
// called on any thread; the finished files are guarded by a lock of their own.
#pragma once

#include "DeliverySpool.h"
#include "EventCacheJournal.h"
#include "HostMutex.h"
#include "SpoolFile.h"

#include <atomic>
#include <deque>
#include <memory>
#include <vector>

class FPayloadJournal final : public IEventCacheJournal
{
public:
	// A finished payload's file, its key and the identities it was recorded under.
	struct FFinished
	{
		std::unique_ptr<FSpoolFile> File;
		FGuid Key;
		FDeliveryParams Params;
	};

	// Files go into Spool; each is made with room for PayloadCapacity payload bytes.
	FPayloadJournal(TSharedPtr<FDeliverySpool> InSpool, int64 InPayloadCapacity, FDeliveryCounters& InCounters);
	// Deletes a file made ready that no payload used.
	~FPayloadJournal();

	// Identities of the payloads started from now on. Under the cache's lock.
	void SetParams(const FDeliveryParams& InParams);

	void OnEventAdded(const uint8* Payload, int32 From, int32 To, int32 AgeIndex, FDateTime Time) override;
	uint64 OnPayloadFinished(int32 Length, int32 NumEvents) override;

	// Makes the file that the next payload will be built in, under the identities last given to
	// SetParams, so that the thread which caches that payload's first event needs no system call
	// for it, nor rewrites its header unless they changed since. Cheap when one is ready. Any
	// thread but not under the cache's lock (the provider's tick calls it).
	void PrepareSpare();
	// True while a file made by PrepareSpare waits for the next payload. No lock.
	bool HasSpare() const { return bSpareReady.load(std::memory_order_relaxed); }
	// Takes the file of a payload the collector has, for PrepareSpare to use again, when none
	// waits for that already; File is then moved from. False, File untouched, when the caller is
	// to remove it. Any thread (a completion on the HTTP thread calls it).
	bool Recycle(std::unique_ptr<FSpoolFile>& File);
	// True when Recycle could take File (it has the size of the files made here). No lock.
	bool CanRecycle(const FSpoolFile& File) const { return File.IsReusable(PayloadCapacity); }

	// The file kept under Ticket, handed over once and marked finished now (its checksum and key
	// are written here, off the recording thread); an empty record (no file) for an unknown one.
	FFinished TakeFinished(uint64 Ticket);

private:
	void NoteProblem(const FString& Problem);
	// Finds the file for a payload's first event; false when none could be had (counted).
	bool StartFile();
	// Drops the current file after a failed write.
	void DropCurrent();

	const TSharedPtr<FDeliverySpool> Spool;
	const int64 PayloadCapacity;
	FDeliveryCounters& Counters;
	// Replaced whole when the identities change: a finished payload keeps a reference to those
	// it is to be sent under, with no copy made on the recording thread.
	using FParamsPtr = std::shared_ptr<const FDeliveryParams>;
	FParamsPtr Params = std::make_shared<const FDeliveryParams>();
	std::unique_ptr<FSpoolFile> Current;
	// Set when the current payload's file failed; cleared when the payload ends.
	bool bCurrentFailed = false;
	uint64 LastTicket = 0;
	FMutex SpareLock;
	std::unique_ptr<FSpoolFile> Spare GUARDED_BY(SpareLock);
	// Params as last set, for PrepareSpare; and those the spare was made with.
	FParamsPtr NextSpareParams GUARDED_BY(SpareLock) = Params;
	FParamsPtr SpareParams GUARDED_BY(SpareLock);
	// Retired files waiting to become spares (a few), newest last.
	std::vector<std::unique_ptr<FSpoolFile>> Retired GUARDED_BY(SpareLock);
	// A retired file made ready for a payload, or null when none waits.
	std::unique_ptr<FSpoolFile> TakeRetired(const FDeliveryParams& ForParams);
	std::atomic<bool> bSpareReady{ false };
	// After a failure to make one, the next try waits (platform seconds). PrepareSpare's only.
	double NextSpareAt = 0.0;
	mutable FMutex FinishedLock;
	// A payload that is complete but not yet marked so in its file: until then, a reader after a
	// crash recovers it from its committed length, which already covers every event.
	struct FWaiting
	{
		uint64 Ticket = 0;
		std::unique_ptr<FSpoolFile> File;
		FParamsPtr Params;
		uint32 Length = 0;
		uint32 NumEvents = 0;
	};
	// Oldest first; the oldest leaves without moving the others, however many wait.
	std::deque<FWaiting> Finished GUARDED_BY(FinishedLock);
};
