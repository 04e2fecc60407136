// The delivery's backlog: payloads that wait, in memory or in spool files, and the tick that
// sends them when their time comes, reading a spool file back (the quick way for a payload this
// process put there itself, the full check for any other).
#include "AnalyticsDelivery.h"

namespace
{
	// How often the spool is searched for files that other processes left.
	constexpr double ScanIntervalSeconds = 60.0;
}

void FAnalyticsDelivery::Tick(double Now)
{
	if (Now >= NextScanAt)
	{
		NextScanAt = Now + ScanIntervalSeconds;
		Scan();
	}
	FPayload Payload;
	while (Factory && TakeDue(Now, Payload))
	{
		FDeliveryCounters::Add(Counters.RetriedRequests, 1);
		FDeliveryCounters::Add(Counters.ResentEvents, uint64(Payload.NumEvents));
		Payload.bResend = true;
		Send(std::move(Payload));
		Payload = FPayload();
	}
}

void FAnalyticsDelivery::Scan()
{
	if (!Spool)
	{
		return;
	}
	Spool->EnforceBounds(Settings, Counters);
	const TArray<FString> Files = Spool->ListFiles();
	const FScopeLock Guard(Lock);
	for (const FString& File : Files)
	{
		if (!FSpoolFile::IsHeldHere(File))
		{
			Backlog.insert(File.ToUTF8());
		}
	}
	bHasBacklog.store(!Backlog.empty() || !MemoryBacklog.empty(), std::memory_order_relaxed);
}

bool FAnalyticsDelivery::TakeDue(double Now, FPayload& Out)
{
	for (;;)
	{
		std::string Path;
		std::optional<FParkedPayload> Parked;
		{
			const FScopeLock Guard(Lock);
			// While the collector keeps up, waiting payloads fill the free slots, oldest first; while
			// failures go on, one payload at a time probes it.
			const int32 Room = ConsecutiveFailures == 0 ? Settings.MaxPendingPayloads : 1;
			if (Now < NextAttemptAt || int32(InFlight.size()) >= Room || (Backlog.empty() && MemoryBacklog.empty()))
			{
				bHasBacklog.store(!Backlog.empty() || !MemoryBacklog.empty(), std::memory_order_relaxed);
				return false;
			}
			if (!MemoryBacklog.empty())
			{
				Out = std::move(MemoryBacklog.front());
				MemoryBacklog.pop_front();
				Counters.PayloadBytesInMemory.fetch_sub(Out.HeldBytes, std::memory_order_relaxed);
				Out.HeldBytes = 0;
				return true;
			}
			auto Next = Backlog.begin();
			if (ConsecutiveFailures > 0 && !LastFailedPath.empty())
			{
				Next = Backlog.upper_bound(LastFailedPath);
				Next = Next == Backlog.end() ? Backlog.begin() : Next;
			}
			Path = *Next;
			Backlog.erase(Next);
			if (const auto Found = ParkedPayloads.find(Path); Found != ParkedPayloads.end())
			{
				Parked = std::move(Found->second);
				ParkedPayloads.erase(Found);
			}
		}
		if (LoadWaitingFile(Path, Parked ? &*Parked : nullptr, Out))
		{
			return true;
		}
	}
}

bool FAnalyticsDelivery::LoadWaitingFile(const std::string& Path, FParkedPayload* Parked, FPayload& Out)
{
	bool bBusy = false;
	FString Problem;
	std::unique_ptr<FSpoolFile> File = Parked && Parked->File ? std::move(Parked->File) : FSpoolFile::Open(FString::FromUTF8(Path.c_str()), bBusy, Problem);
	SpoolFormat::FParsedFile Parsed;
	if (File)
	{
		const FScopeLock Guard(Lock);
		if (!SpareBuffers.empty())
		{
			Parsed.Payload = std::move(SpareBuffers.back());
			SpareBuffers.pop_back();
		}
	}
	if (File && Parsed.Payload.Max() < BufferBytes)
	{
		// As large as a build buffer, so that the event cache keeps it once the send is answered.
		Parsed.Payload.Reserve(BufferBytes);
	}
	// One whose events' places were kept reads back by its key and checksum (its age fields
	// still hold the events' times: the send stamps them); one that changed since, like any
	// other file, is read and checked in full.
	const bool bKnown = File && Parked && !Parked->Events.IsEmpty() && File->LoadKnown(Parked->Key, Parsed);
	if (bKnown)
	{
		Out.Events = std::move(Parked->Events);
	}
	if (File && (bKnown || File->Load(FDateTime::UtcNow(), Parsed, Problem)))
	{
		// Some earlier send of it may have reached the collector, which then drops this one.
		if (Parsed.Attempts > 0)
		{
			FDeliveryCounters::Add(Counters.DuplicateRisks, 1);
		}
		Out.File = std::move(File);
		Out.Bytes = std::move(Parsed.Payload);
		Out.Params = std::move(Parsed.Params);
		Out.Key = Parsed.Key;
		Out.NumEvents = Parsed.NumEvents;
		return true;
	}
	if (bBusy)
	{
		return false;
	}
	if (Parsed.bEmpty && File)
	{
		// Made ready for a payload whose process ended before its first event.
		File->Remove();
		return false;
	}
	// Damaged, foreign or hostile: never trusted, counted once, and removed when it is ours.
	FDeliveryCounters::Add(Counters.SpoolErrors, 1);
	HOST_LOG(LogAnalytics, Warning, TEXT("Skipped a delivery spool file: %s."), *Problem);
	if (File)
	{
		File->Remove();
	}
	return false;
}
