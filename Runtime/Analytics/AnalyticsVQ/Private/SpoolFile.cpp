// A spool file from its making to its reuse: made and mapped, events mirrored into it, finished,
// and, once its payload is delivered, retired and made ready for another.
#include "SpoolFile.h"

#include "HostMutex.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <string>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace
{
	std::atomic<uint32> NextFileNumber{ 0 };

	// Paths of the spool files that objects of this process hold: another process can tell a
	// held file by its lock, but this one's own opens of it would not be refused. Never
	// destroyed: a request completing on the HTTP thread during exit may still release a file.
	struct FHeldPaths
	{
		FMutex Lock;
		std::set<std::string> Paths GUARDED_BY(Lock);
	};
	FHeldPaths& Held()
	{
		static FHeldPaths* const Registry = new FHeldPaths;
		return *Registry;
	}

	FString ErrnoText(const TCHAR* What, int Error)
	{
		return FString::Printf(TEXT("%s: %s"), What, *FString::FromUTF8(std::strerror(Error)));
	}

	// "<UTC ticks>-<pid>-<number>.vqspool", each field zero-padded to a fixed width, so that names
	// sort in the order files were made, within one clock tick too.
	FString NewFileName()
	{
		return FString::Printf(TEXT("%020lld-%010u-%010u.vqspool"), (long long)FDateTime::UtcNow().GetTicks(), FPlatformProcess::GetCurrentProcessId(),
			NextFileNumber.fetch_add(1, std::memory_order_relaxed));
	}

	// The empty payload that every file starts with, and the least room a file is made with.
	constexpr char EmptyPayload[] = "{\"Events\":[]}";
	constexpr int64 EmptyPayloadBytes = sizeof(EmptyPayload) - 1;
	constexpr int64 LeastCapacity = 4096;
}

namespace
{
	// Makes every page of [From, To) of a fresh mapping writable at once, so the page faults of a
	// shared file mapping (the file system readies each block for writing) happen here rather
	// than on the thread that caches the event landing there: in one call where the kernel can,
	// else by writing each page. False when the kernel reports that a page cannot be made
	// writable (a write there would raise SIGBUS).
	bool TouchPages(uint8* Map, int64 From, int64 To)
	{
		constexpr int64 PageBytes = 4096;
		const int64 First = From - From % PageBytes;
		if (First >= To)
		{
			return true;
		}
		if (madvise(Map + First, size_t(To - First), MADV_POPULATE_WRITE) == 0)
		{
			return true;
		}
		if (errno != EINVAL)
		{
			return false;
		}
		for (int64 At = First; At < To; At += PageBytes)
		{
			std::atomic_ref<uint8>(Map[At]).fetch_or(0, std::memory_order_relaxed);
		}
		return true;
	}

	// Writes zeros over [From, To) of a file whose blocks are reserved and whose bytes there are
	// zero already, in one call. The pages then come into the page cache in large pieces, so
	// the mapping touched afterwards takes a few page faults instead of one per page, and they
	// cost less to unmap and to drop when the file goes. A failure changes nothing: the touch
	// then faults each page in as it would without this.
	void FillWithZeros(int Fd, int64 From, int64 To)
	{
		static const uint8 Zeros[64 * 1024] = {};
		constexpr int32 MaxPieces = 64;
		iovec Pieces[MaxPieces];
		while (From < To)
		{
			int32 Count = 0;
			int64 Length = 0;
			for (; Count < MaxPieces && From + Length < To; ++Count)
			{
				const int64 Piece = std::min<int64>(sizeof(Zeros), To - From - Length);
				Pieces[Count] = iovec{ const_cast<uint8*>(Zeros), size_t(Piece) };
				Length += Piece;
			}
			const ssize_t Written = pwritev(Fd, Pieces, Count, off_t(From));
			if (Written <= 0)
			{
				if (Written < 0 && errno == EINTR)
				{
					continue;
				}
				return;
			}
			From += Written;
		}
	}
}

bool FitsFileSizeLimit(int64 EndBytes)
{
	rlimit Limit{};
	return getrlimit(RLIMIT_FSIZE, &Limit) != 0 || Limit.rlim_cur == RLIM_INFINITY || uint64(EndBytes) <= uint64(Limit.rlim_cur);
}

bool ReserveFileBytes(int Fd, int64 NewBytes, FString& OutProblem)
{
	if (!FitsFileSizeLimit(NewBytes))
	{
		OutProblem = TEXT("the file-size limit of the process is too small");
		return false;
	}
	const int Error = posix_fallocate(Fd, 0, off_t(NewBytes));
	if (Error != 0)
	{
		OutProblem = ErrnoText(TEXT("no room on the disk"), Error);
		return false;
	}
	return true;
}

FSpoolFile::FSpoolFile(int InFd, FString InPath, int64 InBytes)
	: Fd(InFd)
	, Path(std::move(InPath))
	, Bytes(InBytes)
{
}

void FSpoolFile::NoteHeld()
{
	FHeldPaths& H = Held();
	const FScopeLock Guard(H.Lock);
	bNotedHeld = H.Paths.insert(Path.ToUTF8()).second;
}

bool FSpoolFile::IsHeldHere(const FString& Path)
{
	FHeldPaths& H = Held();
	const FScopeLock Guard(H.Lock);
	return H.Paths.count(Path.ToUTF8()) > 0;
}

FSpoolFile::~FSpoolFile()
{
	if (bNotedHeld)
	{
		FHeldPaths& H = Held();
		const FScopeLock Guard(H.Lock);
		H.Paths.erase(Path.ToUTF8());
	}
	if (Map)
	{
		munmap(Map, size_t(Bytes));
	}
	close(Fd);
}

std::unique_ptr<FSpoolFile> FSpoolFile::Create(const FString& Dir, const FDeliveryParams& Params, int64 Capacity, FString& OutProblem)
{
	const FString Name = NewFileName();
	// Made under a name that listings skip, and renamed once locked and whole: a reader never
	// sees a file that is not locked yet or has no header.
	const std::string Temporary = FPaths::Combine(Dir, TEXT(".") + Name + TEXT(".tmp")).ToUTF8();
	const int Fd = open(Temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
	if (Fd < 0)
	{
		OutProblem = ErrnoText(TEXT("cannot create a file"), errno);
		return nullptr;
	}
	std::unique_ptr<FSpoolFile> File(new FSpoolFile(Fd, FPaths::Combine(Dir, Name), CreatedBytes(Capacity)));
	bool bMade = flock(Fd, LOCK_EX | LOCK_NB) == 0 && ReserveFileBytes(Fd, File->Bytes, OutProblem);
	if (bMade)
	{
		FillWithZeros(Fd, 0, File->Bytes);
		bMade = File->MapWhole() && SpoolFormat::WriteHeader(File->Map, Params, FDateTime::UtcNow().GetTicks());
		if (File->Map && !bMade)
		{
			OutProblem = TEXT("the identities do not fit into a spool file");
		}
	}
	if (bMade)
	{
		std::memcpy(File->Map + SpoolFormat::HeaderBytes, EmptyPayload, EmptyPayloadBytes);
		SpoolFormat::CommitLength(File->Map, uint32(EmptyPayloadBytes));
		File->NoteHeld();
		bMade = rename(Temporary.c_str(), File->Path.ToUTF8().c_str()) == 0;
	}
	if (!bMade)
	{
		if (OutProblem.IsEmpty())
		{
			OutProblem = ErrnoText(TEXT("cannot set up a file"), errno);
		}
		unlink(Temporary.c_str());
		return nullptr;
	}
	return File;
}

std::unique_ptr<FSpoolFile> FSpoolFile::Open(const FString& Path, bool& bOutBusy, FString& OutProblem)
{
	bOutBusy = false;
	const int Fd = open(Path.ToUTF8().c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
	if (Fd < 0)
	{
		// Gone meanwhile: another process sent it.
		bOutBusy = errno == ENOENT;
		OutProblem = ErrnoText(TEXT("cannot open"), errno);
		return nullptr;
	}
	struct stat Status{};
	if (fstat(Fd, &Status) != 0 || !S_ISREG(Status.st_mode) || Status.st_uid != geteuid() || (Status.st_mode & 077) != 0)
	{
		close(Fd);
		OutProblem = TEXT("it is not a private regular file of this user");
		return nullptr;
	}
	if (flock(Fd, LOCK_EX | LOCK_NB) != 0)
	{
		close(Fd);
		bOutBusy = true;
		return nullptr;
	}
	std::unique_ptr<FSpoolFile> File(new FSpoolFile(Fd, Path, int64(Status.st_size)));
	File->NoteHeld();
	return File;
}

bool FSpoolFile::Grow(int64 NewBytes)
{
	FString Problem;
	if (!ReserveFileBytes(Fd, NewBytes, Problem))
	{
		return false;
	}
	FillWithZeros(Fd, Bytes, NewBytes);
	void* Moved = mremap(Map, size_t(Bytes), size_t(NewBytes), MREMAP_MAYMOVE);
	if (Moved == MAP_FAILED)
	{
		return false;
	}
	Map = static_cast<uint8*>(Moved);
	const int64 OldBytes = Bytes;
	Bytes = NewBytes;
	return TouchPages(Map, OldBytes, NewBytes);
}

bool FSpoolFile::Mirror(const uint8* Payload, int32 From, int32 To, int32 AgeIndex, int64 UtcTicks)
{
	const int64 Needed = SpoolFormat::HeaderBytes + int64(To);
	if (Needed > Bytes && !Grow(std::max(Needed + Needed / 2, Bytes * 2)))
	{
		return false;
	}
	uint8* Payloads = Map + SpoolFormat::HeaderBytes;
	std::memcpy(Payloads + From, Payload + From, size_t(To - From));
	SpoolFormat::EncodeTime(UtcTicks, Payloads + AgeIndex);
	SpoolFormat::CommitLength(Map, uint32(To));
	return true;
}

void FSpoolFile::SetParams(const FDeliveryParams& Params)
{
	SpoolFormat::RewriteParams(Map, Params);
}

FGuid FSpoolFile::Finish(uint32 Length, uint32 NumEvents, const FDeliveryParams& Params)
{
	SpoolFormat::RewriteParams(Map, Params);
	const FGuid Key = FGuid::NewGuid();
	SpoolFormat::WriteFinish(Map, Key, Map + SpoolFormat::HeaderBytes, Length, NumEvents);
	// A payload finished early (a timed flush) gives back the room made ahead for events, as
	// the spool's bound counts what files take. A full one keeps the little that is left: a
	// truncation under a live mapping costs a millisecond or more of the tick (the kernel takes
	// the pages out of every mapping and frees their blocks), more than the room is worth.
	const int64 Kept = SpoolFormat::HeaderBytes + int64(Length);
	if (Bytes - Kept > int64(Length) / 3)
	{
		bTrimmed = true;
		if (ftruncate(Fd, off_t(Kept)) != 0)
		{
			HOST_LOG(LogAnalytics, Verbose, TEXT("A finished spool file kept its spare room."));
		}
	}
	return Key;
}

void FSpoolFile::Remove()
{
	unlink(Path.ToUTF8().c_str());
}

bool FSpoolFile::MoveTo(const FString& NewPath)
{
	if (rename(Path.ToUTF8().c_str(), NewPath.ToUTF8().c_str()) != 0)
	{
		return false;
	}
	FHeldPaths& H = Held();
	const FScopeLock Guard(H.Lock);
	H.Paths.erase(Path.ToUTF8());
	Path = NewPath;
	bNotedHeld = H.Paths.insert(Path.ToUTF8()).second;
	return true;
}

int64 FSpoolFile::CreatedBytes(int64 Capacity)
{
	return SpoolFormat::HeaderBytes + std::max(Capacity, LeastCapacity);
}

bool FSpoolFile::MapOpened()
{
	struct stat Status{};
	FString Problem;
	if (fstat(Fd, &Status) != 0 || int64(Status.st_size) != Bytes || !ReserveFileBytes(Fd, Bytes, Problem))
	{
		return false;
	}
	return MapWhole();
}

bool FSpoolFile::MapWhole()
{
	void* Mapped = mmap(nullptr, size_t(Bytes), PROT_READ | PROT_WRITE, MAP_SHARED, Fd, 0);
	if (Mapped == MAP_FAILED)
	{
		return false;
	}
	if (!TouchPages(static_cast<uint8*>(Mapped), 0, Bytes))
	{
		munmap(Mapped, size_t(Bytes));
		return false;
	}
	Map = static_cast<uint8*>(Mapped);
	return true;
}

bool FSpoolFile::Retire(int64 Capacity)
{
	if (!IsReusable(Capacity) || (!Map && !MapOpened()))
	{
		return false;
	}
	// In this order, so that a crash between two steps leaves either the finished payload under
	// its key (sent again, a repeat the collector drops) or an empty file that readers delete:
	// never the events in a file being built, which a reader would finish under a new key.
	SpoolFormat::CommitLength(Map, uint32(EmptyPayloadBytes));
	SpoolFormat::UndoFinish(Map);
	// The payload's bytes change only once the finish no longer vouches for them.
	std::atomic_thread_fence(std::memory_order_release);
	std::memcpy(Map + SpoolFormat::HeaderBytes, EmptyPayload, EmptyPayloadBytes);
	const FString Dir = FPaths::GetPath(Path);
	return MoveTo(FPaths::Combine(Dir, TEXT(".") + NewFileName() + TEXT(".tmp")));
}

bool FSpoolFile::Reuse(const FDeliveryParams& Params)
{
	if (!Map || !SpoolFormat::WriteHeader(Map, Params, FDateTime::UtcNow().GetTicks()))
	{
		return false;
	}
	std::memcpy(Map + SpoolFormat::HeaderBytes, EmptyPayload, EmptyPayloadBytes);
	SpoolFormat::CommitLength(Map, uint32(EmptyPayloadBytes));
	// Named last, as Create names a file: a fresh name that sorts after the files made before.
	return MoveTo(FPaths::Combine(FPaths::GetPath(Path), NewFileName()));
}
