#include "PayloadJournal.h"

#include "LogRateLimit.h"

FPayloadJournal::FPayloadJournal(TSharedPtr<FDeliverySpool> InSpool, int64 InPayloadCapacity, FDeliveryCounters& InCounters)
	: Spool(std::move(InSpool))
	, PayloadCapacity(InPayloadCapacity)
	, Counters(InCounters)
{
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

void FPayloadJournal::OnEventAdded(const uint8* Payload, int32 From, int32 To, int32 AgeIndex, FDateTime Time)
{
	if (bCurrentFailed)
	{
		return;
	}
	if (!Current)
	{
		FString Problem;
		Current = FSpoolFile::Create(Spool->GetDir(), Params, PayloadCapacity, Problem);
		if (!Current)
		{
			bCurrentFailed = true;
			NoteProblem(Problem);
			return;
		}
	}
	if (!Current->Mirror(Payload, From, To, AgeIndex, Time.GetTicks()))
	{
		// A file with part of the payload would send those events twice: it goes.
		Current->Remove();
		Current.reset();
		bCurrentFailed = true;
		NoteProblem(TEXT("its file could not grow"));
	}
}

uint64 FPayloadJournal::OnPayloadFinished(int32 Length, int32 NumEvents)
{
	bCurrentFailed = false;
	if (!Current)
	{
		return 0;
	}
	FFinished Record{ nullptr, Current->Finish(uint32(Length), uint32(NumEvents), Params), Params };
	Record.File = std::move(Current);
	std::lock_guard Guard(FinishedLock);
	Finished.emplace(++LastTicket, std::move(Record));
	return LastTicket;
}

FPayloadJournal::FFinished FPayloadJournal::TakeFinished(uint64 Ticket)
{
	std::lock_guard Guard(FinishedLock);
	FFinished Record;
	const auto Found = Finished.find(Ticket);
	if (Found != Finished.end())
	{
		Record = std::move(Found->second);
		Finished.erase(Found);
	}
	return Record;
}
