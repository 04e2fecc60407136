#include "PayloadJournal.h"

#include "LogRateLimit.h"

#include <algorithm>

namespace
{
	// Retired files kept for reuse: enough for the payloads of a burst between two ticks.
	constexpr size_t MaxRetiredFiles = 8;
}

FPayloadJournal::FPayloadJournal(TSharedPtr<FDeliverySpool> InSpool, int64 InPayloadCapacity, FDeliveryCounters& InCounters)
	: Spool(std::move(InSpool))
	, PayloadCapacity(InPayloadCapacity)
	, Counters(InCounters)
{
}

FPayloadJournal::~FPayloadJournal()
{
	const FScopeLock Guard(SpareLock);
	if (Spare)
	{
		Spare->Remove();
	}
	for (const std::unique_ptr<FSpoolFile>& File : Retired)
	{
		File->Remove();
	}
}

bool FPayloadJournal::Recycle(std::unique_ptr<FSpoolFile>& File)
{
	if (!File || !CanRecycle(*File))
	{
		return false;
	}
	{
		const FScopeLock Guard(SpareLock);
		if (Retired.size() >= MaxRetiredFiles)
		{
			return false;
		}
	}
	if (!File->Retire(PayloadCapacity))
	{
		return false;
	}
	const FScopeLock Guard(SpareLock);
	if (Retired.size() >= MaxRetiredFiles)
	{
		// Other completions got there first: this one is already out of the listings, so it
		// goes here rather than back to the caller under a name it no longer has.
		File->Remove();
		File.reset();
		return true;
	}
	Retired.push_back(std::move(File));
	return true;
}

std::unique_ptr<FSpoolFile> FPayloadJournal::TakeRetired(const FDeliveryParams& ForParams)
{
	std::unique_ptr<FSpoolFile> File;
	{
		const FScopeLock Guard(SpareLock);
		if (Retired.empty())
		{
			return nullptr;
		}
		File = std::move(Retired.back());
		Retired.pop_back();
	}
	if (!File->Reuse(ForParams))
	{
		File->Remove();
		return nullptr;
	}
	return File;
}

void FPayloadJournal::NoteProblem(const FString& Problem)
{
	FDeliveryCounters::Add(Counters.SpoolErrors, 1);
	static FLogRateLimit Limit;
	uint64 Suppressed = 0;
	if (Limit.ShouldLog(Suppressed))
	{
		HOST_LOG(LogAnalytics, Warning, TEXT("A payload could not be kept in the delivery spool (%s); it stays in memory only (%llu more such problems since the last report)."),
			*Problem, (unsigned long long)Suppressed);
	}
}

void FPayloadJournal::SetParams(const FDeliveryParams& InParams)
{
	FParamsPtr Fresh = std::make_shared<const FDeliveryParams>(InParams);
	Params = Fresh;
	const FScopeLock Guard(SpareLock);
	NextSpareParams = std::move(Fresh);
}

void FPayloadJournal::OnEventAdded(const uint8* Payload, int32 From, int32 To, int32 AgeIndex, FDateTime Time)
{
	// A current file means the payload's file has not failed: that is all most events check.
	if (Current || (!bCurrentFailed && StartFile())) [[likely]]
	{
		if (!Current->Mirror(Payload, From, To, AgeIndex, Time.GetTicks())) [[unlikely]]
		{
			DropCurrent();
		}
	}
}

bool FPayloadJournal::StartFile()
{
	const FDeliveryParams& Now = *Params;
	if (bSpareReady.load(std::memory_order_acquire))
	{
		const FScopeLock Guard(SpareLock);
		Current = std::move(Spare);
		bSpareReady.store(false, std::memory_order_relaxed);
		// Made with the identities of then: written again only if they changed since.
		if (Current && SpareParams != Params)
		{
			Current->SetParams(Now);
		}
		SpareParams.reset();
	}
	if (!Current)
	{
		// No spare made ready by the tick (payloads coming faster than ticks): a retired file is
		// ready in a rename, a new one takes the file system far longer.
		Current = TakeRetired(Now);
	}
	if (!Current)
	{
		FString Problem;
		Current = FSpoolFile::Create(Spool->GetDir(), Now, PayloadCapacity, Problem);
		if (!Current)
		{
			bCurrentFailed = true;
			NoteProblem(Problem);
			return false;
		}
	}
	return true;
}

void FPayloadJournal::DropCurrent()
{
	// A file with part of the payload would send those events twice: it goes.
	Current->Remove();
	Current.reset();
	bCurrentFailed = true;
	NoteProblem(TEXT("its file could not grow"));
}

uint64 FPayloadJournal::OnPayloadFinished(int32 Length, int32 NumEvents)
{
	bCurrentFailed = false;
	if (!Current)
	{
		return 0;
	}
	const FScopeLock Guard(FinishedLock);
	Finished.push_back(FWaiting{ ++LastTicket, std::move(Current), Params, uint32(Length), uint32(NumEvents) });
	return LastTicket;
}

void FPayloadJournal::PrepareSpare()
{
	if (bSpareReady.load(std::memory_order_relaxed) || FPlatformTime::Seconds() < NextSpareAt)
	{
		return;
	}
	FParamsPtr MadeFor;
	{
		const FScopeLock Guard(SpareLock);
		MadeFor = NextSpareParams;
	}
	const FDeliveryParams& With = *MadeFor;
	std::unique_ptr<FSpoolFile> File = TakeRetired(With);
	// A failure here is left to the payload's first event, which tries again and counts it.
	FString Problem;
	if (!File)
	{
		File = FSpoolFile::Create(Spool->GetDir(), With, PayloadCapacity, Problem);
	}
	if (!File)
	{
		NextSpareAt = FPlatformTime::Seconds() + 10.0;
		return;
	}
	const FScopeLock Guard(SpareLock);
	Spare = std::move(File);
	SpareParams = std::move(MadeFor);
	bSpareReady.store(true, std::memory_order_release);
}

FPayloadJournal::FFinished FPayloadJournal::TakeFinished(uint64 Ticket)
{
	FWaiting Waiting;
	{
		const FScopeLock Guard(FinishedLock);
		// Payloads are mostly taken in the order they were finished: the first one matches.
		const auto Found = std::find_if(Finished.begin(), Finished.end(), [Ticket](const FWaiting& Each) { return Each.Ticket == Ticket; });
		if (Found == Finished.end())
		{
			return FFinished();
		}
		Waiting = std::move(*Found);
		Finished.erase(Found);
	}
	FDeliveryParams Sent = *Waiting.Params;
	const FGuid Key = Waiting.File->Finish(Waiting.Length, Waiting.NumEvents, Sent);
	return FFinished{ std::move(Waiting.File), Key, std::move(Sent) };
}
