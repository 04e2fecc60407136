#include "AnalyticsDelivery.h"

#include "PlatformHttp.h"

#include <algorithm>

namespace
{
	// Adds Amount (negative to take away) to Counter when the scope ends.
	struct FAddWhenDone
	{
		std::atomic<uint64>& Counter;
		int64 Amount;
		~FAddWhenDone() { Counter.fetch_add(uint64(Amount), std::memory_order_relaxed); }
	};

	// The first wait after a failure, and the longest; Retry-After is honoured up to an hour.
	constexpr double BackoffBaseSeconds = 2.0;
	constexpr double BackoffMaxSeconds = 300.0;
	constexpr double RetryAfterMaxSeconds = 3600.0;
	// A send this old with no answer means the collector is not keeping up (the HTTP library's
	// own total timeout is of the same order).
	constexpr double StallSeconds = 30.0;
	// Spare build buffers kept for payloads read back from the spool.
	constexpr size_t MaxSpareBuffers = 2;
	// Payloads put into the spool whose events' places are kept (16 bytes an event), and of
	// them those whose files stay open while they wait.
	constexpr size_t MaxParkedPayloads = 256;
	constexpr size_t MaxHeldFiles = 32;

	bool IsSuccess(int32 Code) { return Code >= 200 && Code < 300; }
	// A 4xx that another try cannot change: the collector refuses the payload itself.
	bool IsRefusal(int32 Code) { return Code >= 400 && Code < 500 && Code != 408 && Code != 429; }
}

FAnalyticsDelivery::FAnalyticsDelivery(const FDeliverySettings& InSettings, const FString& AppID, int64 PayloadCapacity)
	: Settings(InSettings)
	, BufferBytes(int32(std::clamp<int64>(PayloadCapacity, 0, std::numeric_limits<int32>::max())))
	, Random(uint32(FPlatformProcess::GetCurrentProcessId()) ^ uint32(FDateTime::UtcNow().GetTicks()))
{
	if (Settings.bEnabled)
	{
		Spool = FDeliverySpool::Open(Settings, AppID);
	}
	if (Spool)
	{
		Journal = std::make_unique<FPayloadJournal>(Spool, PayloadCapacity, Counters);
	}
}

void FAnalyticsDelivery::Submit(FPayload&& Payload)
{
	bool bMustWait = false;
	{
		const FScopeLock Guard(Lock);
		bMustWait = !Backlog.empty() || !MemoryBacklog.empty() || FPlatformTime::Seconds() < NextAttemptAt
			|| int32(InFlight.size()) >= Settings.MaxPendingPayloads;
	}
	if (bMustWait || !Factory)
	{
		Park(std::move(Payload));
		return;
	}
	Send(std::move(Payload));
}

void FAnalyticsDelivery::Park(FPayload&& Payload)
{
	const uint64 Events = uint64(Payload.NumEvents);
	if (Payload.File)
	{
		const std::string Path = Payload.File->GetPath().ToUTF8();
		if (!Payload.bResend)
		{
			FDeliveryCounters::Add(Counters.SpooledEvents, Events);
		}
		// Declared before the lock, so that a file closed here is closed once the lock is let go.
		FParkedPayload Parked{ Payload.Key, std::move(Payload.Events), std::move(Payload.File) };
		std::unique_ptr<FSpoolFile> Closed;
		const FScopeLock Guard(Lock);
		// A file that can be used again once delivered stays open while it waits (a few of them),
		// so that neither its send nor its reuse has to open it; any other is closed, which lets
		// its lock go: whoever sends it next takes it again.
		const auto IsHeld = [](const auto& Entry) { return Entry.second.File != nullptr; };
		if (!Journal || !Journal->CanRecycle(*Parked.File) || size_t(std::count_if(ParkedPayloads.begin(), ParkedPayloads.end(), IsHeld)) >= MaxHeldFiles)
		{
			Closed = std::move(Parked.File);
		}
		Backlog.insert(Path);
		bHasBacklog.store(true, std::memory_order_relaxed);
		if (SpareBuffers.size() < MaxSpareBuffers && Payload.Bytes.Max() > 0)
		{
			SpareBuffers.push_back(std::move(Payload.Bytes));
		}
		if ((Parked.File || !Parked.Events.IsEmpty()) && ParkedPayloads.size() < MaxParkedPayloads)
		{
			ParkedPayloads[Path] = std::move(Parked);
		}
		return;
	}
	const EDeliveryDrop Reason = Spool ? EDeliveryDrop::SpoolError : EDeliveryDrop::MemoryBound;
	bool bWasDetached = false;
	{
		const FScopeLock Guard(Lock);
		bWasDetached = bDetached;
		// While the collector keeps up, a burst waits in memory and leaves as fast as it answers;
		// the bound holds once it stops keeping up.
		if (!bDetached && (!IsStalledLocked(FPlatformTime::Seconds()) || int32(MemoryBacklog.size() + InFlight.size()) < Settings.MaxPendingPayloads))
		{
			// It may wait long: a buffer that an oversized event grew keeps only what its bytes
			// need. The usual build reservation (a fifth more than a payload) stays, as copying
			// every waiting payload would cost more than it saves.
			if (Payload.Bytes.Max() > 2 * Payload.Bytes.Num())
			{
				Payload.Bytes.Shrink();
			}
			Payload.HeldBytes = uint64(Payload.Bytes.Num());
			FDeliveryCounters::Add(Counters.PayloadBytesInMemory, Payload.HeldBytes);
			MemoryBacklog.push_back(std::move(Payload));
			bHasBacklog.store(true, std::memory_order_relaxed);
			return;
		}
	}
	Drop(std::move(Payload), bWasDetached && !Spool ? EDeliveryDrop::SpoolOffAtExit : Reason);
}

void FAnalyticsDelivery::Send(FPayload&& Payload)
{
	if (Payload.File)
	{
		Payload.File->NoteAttempt();
	}
	if (!Payload.Events.IsEmpty())
	{
		FAnalyticsProviderVQEventCache::StampAges(Payload.Bytes, Payload.Events, FDateTime::UtcNow().GetTicks());
	}
	FHttpRequestCompleteDelegate After;
	const TSharedRef<IHttpRequest> Request = Factory(Payload, After);
	Payload.HeldBytes = uint64(Request->GetContent().Num());
	FDeliveryCounters::Add(Counters.PayloadBytesInMemory, Payload.HeldBytes);
	uint64 SendId = 0;
	Payload.SentAt = FPlatformTime::Seconds();
	{
		const FScopeLock Guard(Lock);
		SendId = ++LastSendId;
		InFlight.emplace(SendId, std::move(Payload));
	}
	TSharedPtr<FAnalyticsDelivery, ESPMode::ThreadSafe> Self = AsShared();
	Request->OnProcessRequestComplete() = FHttpRequestCompleteDelegate::CreateLambda(
		[Self, SendId, After](FHttpRequestPtr Done, FHttpResponsePtr Response, bool bSucceeded) {
			Self->OnComplete(SendId, Done, Response, bSucceeded);
			After.ExecuteIfBound(Done, Response, bSucceeded);
		});
	Request->ProcessRequest();
}

void FAnalyticsDelivery::OnComplete(uint64 SendId, const FHttpRequestPtr& Request, const FHttpResponsePtr& Response, bool bSucceeded)
{
	FPayload Payload;
	{
		const FScopeLock Guard(Lock);
		const auto Found = InFlight.find(SendId);
		if (Found == InFlight.end())
		{
			return;
		}
		Payload = std::move(Found->second);
		InFlight.erase(Found);
	}
	// Released once the outcome is handled (a retry scheduled, the payload parked): a reader who
	// sees the bytes go also sees what their answer decided.
	const FAddWhenDone Release{ Counters.PayloadBytesInMemory, -int64(Payload.HeldBytes) };
	Payload.HeldBytes = 0;
	if (bSucceeded && Response && IsSuccess(Response->GetResponseCode()))
	{
		FDeliveryCounters::Add(Counters.DeliveredEvents, uint64(Payload.NumEvents));
		if (Payload.File && !(Journal && Journal->Recycle(Payload.File)))
		{
			Payload.File->Remove();
		}
		const FScopeLock Guard(Lock);
		ConsecutiveFailures = 0;
		// A wait the collector asked for (Retry-After) still holds: another request's success
		// says nothing about when it wants the next ones.
		NextAttemptAt = RetryAfterUntil;
		return;
	}
	OnFailed(std::move(Payload), Request, Response, bSucceeded);
}

void FAnalyticsDelivery::OnFailed(FPayload&& Payload, const FHttpRequestPtr& Request, const FHttpResponsePtr& Response, bool bSucceeded)
{
	// Counted once the payload's fate is decided and counted too, so that a reader who sees the
	// failure also sees where the payload went.
	const FAddWhenDone CountFailure{ Counters.FailedRequests, 1 };
	const EHttpRequestFailure Failure = Request ? Request->GetFailure() : EHttpRequestFailure::None;
	const int32 Code = bSucceeded && Response ? Response->GetResponseCode() : 0;
	if (Failure == EHttpRequestFailure::Refused)
	{
		Drop(std::move(Payload), EDeliveryDrop::RefusedByHttp);
		return;
	}
	if (IsRefusal(Code))
	{
		HOST_LOG(LogAnalytics, Verbose, TEXT("The collector refused a payload of %d events with status %d."), Payload.NumEvents, Code);
		Drop(std::move(Payload), EDeliveryDrop::InvalidPayload);
		return;
	}
	if (Failure == EHttpRequestFailure::ConnectionFailed && Payload.File)
	{
		// Nothing reached a server: this send puts no copy at risk.
		Payload.File->ForgetAttempt();
	}
	if (!Payload.File && Payload.Bytes.IsEmpty() && Request)
	{
		Payload.Bytes = Request->GetContent();
	}
	ScheduleRetry(Response);
	const std::string Path = Payload.File ? Payload.File->GetPath().ToUTF8() : std::string();
	Park(std::move(Payload));
	if (!Path.empty())
	{
		const FScopeLock Guard(Lock);
		LastFailedPath = Path;
	}
}

void FAnalyticsDelivery::ScheduleRetry(const FHttpResponsePtr& Response)
{
	std::optional<double> RetryAfter;
	if (Response)
	{
		const FString Header = Response->GetHeader(TEXT("Retry-After"));
		if (!Header.IsEmpty())
		{
			RetryAfter = FGenericPlatformHttp::ParseRetryAfter(Header, FDateTime::UtcNow());
		}
	}
	const FScopeLock Guard(Lock);
	++ConsecutiveFailures;
	const double Jitter = std::uniform_real_distribution<double>(0.0, 1.0)(Random);
	double Delay = FGenericPlatformHttp::BackoffSeconds(uint32(std::min(ConsecutiveFailures, 30)), BackoffBaseSeconds, BackoffMaxSeconds, Jitter);
	if (RetryAfter)
	{
		// What the collector asked for, and a tenth more at most, so that clients told the same
		// time do not all come back in the same second.
		const double Asked = std::min(*RetryAfter, RetryAfterMaxSeconds);
		Delay = Asked + Asked * 0.1 * Jitter;
		RetryAfterUntil = std::max(RetryAfterUntil, FPlatformTime::Seconds() + Delay);
	}
	NextAttemptAt = std::max(NextAttemptAt, FPlatformTime::Seconds() + Delay);
}

bool FAnalyticsDelivery::IsStalled(double Now) const
{
	const FScopeLock Guard(Lock);
	return IsStalledLocked(Now);
}

bool FAnalyticsDelivery::IsStalledLocked(double Now) const
{
	if (ConsecutiveFailures > 0)
	{
		return true;
	}
	if (int32(InFlight.size()) < Settings.MaxPendingPayloads)
	{
		return false;
	}
	// Every slot taken: stalled once the oldest send has waited longer than a send should.
	double Oldest = Now;
	for (const auto& [SendId, Payload] : InFlight)
	{
		Oldest = std::min(Oldest, Payload.SentAt);
	}
	return Now - Oldest > StallSeconds;
}

std::optional<double> FAnalyticsDelivery::NextSendAt() const
{
	const FScopeLock Guard(Lock);
	if (!InFlight.empty() || (Backlog.empty() && MemoryBacklog.empty()))
	{
		return std::nullopt;
	}
	return NextAttemptAt;
}

void FAnalyticsDelivery::Detach()
{
	Factory = nullptr;
	std::deque<FPayload> Unsent;
	{
		const FScopeLock Guard(Lock);
		bDetached = true;
		Unsent.swap(MemoryBacklog);
	}
	for (FPayload& Payload : Unsent)
	{
		Counters.PayloadBytesInMemory.fetch_sub(Payload.HeldBytes, std::memory_order_relaxed);
		Drop(std::move(Payload), Spool ? EDeliveryDrop::SpoolError : EDeliveryDrop::SpoolOffAtExit);
	}
}

FHttpRequestCompleteDelegate FAnalyticsDelivery::LegacyCompletion(FHttpRequestCompleteDelegate After)
{
	TSharedPtr<FAnalyticsDelivery, ESPMode::ThreadSafe> Self = AsShared();
	return FHttpRequestCompleteDelegate::CreateLambda([Self, After](FHttpRequestPtr Request, FHttpResponsePtr Response, bool bSucceeded) {
		const int32 Code = bSucceeded && Response ? Response->GetResponseCode() : 0;
		if (IsSuccess(Code))
		{
			FDeliveryCounters::Add(Self->Counters.DeliveredEvents, 1);
		}
		else
		{
			FDeliveryCounters::Add(Self->Counters.FailedRequests, 1);
			const bool bRefused = Request && Request->GetFailure() == EHttpRequestFailure::Refused;
			Self->CountDrop(bRefused ? EDeliveryDrop::RefusedByHttp : (IsRefusal(Code) ? EDeliveryDrop::InvalidPayload : EDeliveryDrop::LegacyFailed), 1);
		}
		After.ExecuteIfBound(Request, Response, bSucceeded);
	});
}

void FAnalyticsDelivery::Drop(FPayload&& Payload, EDeliveryDrop Reason)
{
	if (Payload.File)
	{
		Payload.File->Remove();
	}
	CountDrop(Reason, uint64(Payload.NumEvents));
}

void FAnalyticsDelivery::CountDrop(EDeliveryDrop Reason, uint64 Events)
{
	FDeliveryCounters::Add(Counters.Dropped[int32(Reason)], Events);
	uint64 Suppressed = 0;
	if (DropLimits[int32(Reason)].ShouldLog(Suppressed))
	{
		HOST_LOG(LogAnalytics, Warning, TEXT("Dropped %llu analytics events: %s (%llu more drops for this reason since the last report)."),
			(unsigned long long)Events, LexToString(Reason), (unsigned long long)Suppressed);
	}
}

FString FAnalyticsDelivery::Describe() const
{
	const FAnalyticsDeliveryStats Stats = Counters.Snapshot();
	return FString::Printf(TEXT("recorded %llu, delivered %llu, spooled %llu, resent %llu, dropped %llu (spool full %llu, too old %llu, memory bound %llu, refused by HTTP %llu, refused by the collector %llu, spool off at exit %llu, spool error %llu, legacy failed %llu); requests failed %llu, retried %llu; duplicate risks %llu; spool errors %llu"),
		(unsigned long long)Stats.RecordedEvents, (unsigned long long)Stats.DeliveredEvents, (unsigned long long)Stats.SpooledEvents,
		(unsigned long long)Stats.ResentEvents, (unsigned long long)Stats.DroppedEvents, (unsigned long long)Stats.DroppedSpoolFull,
		(unsigned long long)Stats.DroppedTooOld, (unsigned long long)Stats.DroppedMemoryBound, (unsigned long long)Stats.DroppedRefusedByHttp,
		(unsigned long long)Stats.DroppedInvalidPayload, (unsigned long long)Stats.DroppedSpoolOffAtExit, (unsigned long long)Stats.DroppedSpoolError,
		(unsigned long long)Stats.DroppedLegacyFailed, (unsigned long long)Stats.FailedRequests, (unsigned long long)Stats.RetriedRequests,
		(unsigned long long)Stats.DuplicateRisks, (unsigned long long)Stats.SpoolErrors);
}
