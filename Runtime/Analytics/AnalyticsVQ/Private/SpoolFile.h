// One file of a delivery spool, open and under an exclusive flock for as long as this object
// lives. The kernel drops the lock when the process dies, so a file nobody holds belongs to a
// process that is gone (or to none: it waits for a resend) and may be taken over.
//
// A new file is built in memory-mapped form: Mirror copies each event into it with plain memory
// writes (no system call), so the events are in the page cache, and survive a crash of the
// process, the moment they are cached. An existing file is read with bounds and checksums and
// not mapped, so a file cut short by someone else cannot raise SIGBUS here; only once its
// payload is delivered may Retire map it for reuse, its size checked again under its lock and
// its blocks reserved, as for a file made here.
//
// Threads: an object belongs to one thread at a time (its owner's lock decides). Blocking:
// Create, Open, Load and Remove make system calls; Mirror only when the file must grow.
#pragma once

#include "SpoolFormat.h"

#include <memory>

class FSpoolFile
{
public:
	~FSpoolFile();
	FSpoolFile(const FSpoolFile&) = delete;
	FSpoolFile& operator=(const FSpoolFile&) = delete;

	// A new file in Dir with room for Capacity payload bytes, the empty payload committed. Null,
	// with the problem, when it cannot be made in full (disk full, file-size limit, no access).
	static std::unique_ptr<FSpoolFile> Create(const FString& Dir, const FDeliveryParams& Params, int64 Capacity, FString& OutProblem);
	// Opens the file at Path when no one holds it. Null with bOutBusy when another holder has it;
	// null with the problem when it is not a regular file of this user with mode 0600 or less.
	static std::unique_ptr<FSpoolFile> Open(const FString& Path, bool& bOutBusy, FString& OutProblem);

	// A file from Create: copies Payload's bytes [From, To) into place, puts the event's time
	// into its age field at AgeIndex and commits To. False when the file cannot grow to To.
	bool Mirror(const uint8* Payload, int32 From, int32 To, int32 AgeIndex, int64 UtcTicks);
	// A file from Create: replaces the identities it was made with (memory writes only).
	void SetParams(const FDeliveryParams& Params);
	// A file from Create: marks its payload of Length bytes finished under a new key, with the
	// identities it is to be sent under (those it was made with when they do not fit).
	FGuid Finish(uint32 Length, uint32 NumEvents, const FDeliveryParams& Params);
	// A file from Open: reads and checks it. A file whose builder died is finished in place
	// first (a fresh key, its whole events kept).
	bool Load(FDateTime Now, SpoolFormat::FParsedFile& Out, FString& OutProblem);
	// A file from Open whose finished payload this process wrote under Key: reads its header and
	// its payload's bytes, checked against the payload's checksum but not event by event (the
	// caller knows where its events' ages stand; they still hold the events' times). False, Out
	// as it was but for its payload's buffer, when the file is not that payload whole (the caller
	// then reads it with Load).
	bool LoadKnown(const FGuid& Key, SpoolFormat::FParsedFile& Out);
	// Counts one more send started, so a later reader knows the collector may have it.
	void NoteAttempt();
	// Takes that count back for a send that reached no server (its connection failed).
	void ForgetAttempt();
	// Deletes the file (still held until this object goes).
	void Remove();
	// A file whose payload the collector has, to be used for another payload of Capacity bytes
	// rather than deleted (deleting a file whose pages are still cached costs a millisecond or
	// more): mapped if it was read from disk, its payload made empty and no longer finished, so
	// that no reader sends it again, and renamed to a temporary name that listings skip. False
	// when it is not IsReusable for Capacity or a step failed; the caller then removes it.
	bool Retire(int64 Capacity);
	// A file from Retire: made ready for a new payload under a new name, as Create would make it
	// but with no file to make or room to allocate. False when a step failed (the caller
	// removes it).
	bool Reuse(const FDeliveryParams& Params);

	const FString& GetPath() const { return Path; }
	int64 GetBytes() const { return Bytes; }
	// The size of a file that Create makes with room for Capacity payload bytes.
	static int64 CreatedBytes(int64 Capacity);
	// True when Retire may take the file for payloads of Capacity bytes: it has the size that
	// Create gives them (a grown file has not) and, if made here, still spans its mapping.
	bool IsReusable(int64 Capacity) const { return Bytes == CreatedBytes(Capacity) && !bTrimmed; }

	// True when an object of this process holds the file at Path (any thread).
	static bool IsHeldHere(const FString& Path);

private:
	FSpoolFile(int InFd, FString InPath, int64 InBytes);
	void NoteHeld();
	// Renames the file to NewPath, which then stands for it in the record of held paths.
	bool MoveTo(const FString& NewPath);
	bool Grow(int64 NewBytes);
	// Maps a file from Open whole, once its size is still Bytes and its blocks are reserved.
	bool MapOpened();
	// Maps the file's Bytes for writing and faults every page in; false when it cannot be mapped.
	bool MapWhole();
	bool FinishRecovered(SpoolFormat::FParsedFile& Parsed, TArray<uint8>& Data);
	void AddToAttempts(int32 Change);

	int Fd = -1;
	FString Path;
	int64 Bytes = 0;
	uint8* Map = nullptr;
	bool bNotedHeld = false;
	// Set once the file no longer spans its mapping (its spare room given back at the finish):
	// it is not used again.
	bool bTrimmed = false;
};

// True when the process may write a file up to EndBytes (its file-size limit allows it).
bool FitsFileSizeLimit(int64 EndBytes);
// Room for NewBytes in a file: false when the process's file-size limit forbids it (writing
// past that limit would raise SIGXFSZ) or the disk has no blocks for it (a later write through
// a mapping would raise SIGBUS).
bool ReserveFileBytes(int Fd, int64 NewBytes, FString& OutProblem);
