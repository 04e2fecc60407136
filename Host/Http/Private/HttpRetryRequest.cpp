// Attempts, retries and domain switching of one retried request.
#include "HttpRetryRequest.h"

#include "HttpResponse.h"
#include "HttpRetryManagerState.h"
#include "HttpRetryPolicy.h"
#include "HttpUrl.h"
#include "PlatformHttp.h"

#include <limits>
#include <random>

namespace FHttpRetrySystem
{
	namespace
	{
		double NextJitter()
		{
			thread_local std::minstd_rand Random(std::random_device{}());
			return std::uniform_real_distribution<double>(0.0, 1.0)(Random);
		}

		FString FindHeader(const FHttpAttemptResult& Result, const TCHAR* Name)
		{
			const TPair<FString, FString>* Found = Result.Headers.FindByPredicate(
				[Name](const TPair<FString, FString>& Header) { return Header.Key == Name; });
			return Found ? Found->Value : FString();
		}

		FString DescribeOutcome(const FHttpAttemptResult& Result)
		{
			return Result.Failure == EHttpAttemptFailure::None ? FString::Printf(TEXT("status %d"), Result.ResponseCode) : Result.Error;
		}
	}

	FRetryRequest::FRetryRequest(TWeakPtr<FManagerState> InManager, FRetryOptions&& InOptions)
		: Options(std::move(InOptions))
		, Manager(std::move(InManager))
	{
	}

	// Called with Lock held. Only crossing into or out of Waiting moves the manager's count:
	// InFlight to Waiting adds one, Waiting to Done takes one off, InFlight to Done leaves it
	// alone.
	void FRetryRequest::EnterStage(EStage NewStage)
	{
		if ((Stage == EStage::Waiting) != (NewStage == EStage::Waiting))
		{
			if (TSharedPtr<FManagerState> State = Manager.Pin())
			{
				State->NoteWaiting(NewStage == EStage::Waiting);
			}
		}
		Stage = NewStage;
	}

	TSharedPtr<FRetryRequest> FRetryRequest::SharedSelf()
	{
		return StaticCastSharedPtr<FRetryRequest>(AsShared().ToSharedPtr());
	}

	// Once an attempt has been made this is the URL it went to, with its domain switched in;
	// before that it is the URL as set. The inner scope ends first because the base getter takes
	// Lock itself.
	FString FRetryRequest::GetURL() const
	{
		{
			const FScopeLock Guard(Lock);
			if (!AttemptURL.IsEmpty())
			{
				return AttemptURL;
			}
		}
		return FHttpRequestCommon::GetURL();
	}

	bool FRetryRequest::ProcessRequest()
	{
		if (!StartChecked())
		{
			return false;
		}
		const FString RequestVerb = FHttpRequestCommon::GetVerb();
		{
			const FScopeLock Guard(Lock);
			Settings = FHttpSettings::Current();
			Verb = RequestVerb;
			// Counted from the start of the request, not of each attempt. It limits when retries
			// may begin; nothing here cuts short an attempt that is already in flight.
			Deadline = Options.TimeoutSeconds ? FPlatformTime::Seconds() + *Options.TimeoutSeconds : std::numeric_limits<double>::infinity();
			EnterStage(EStage::InFlight);
		}
		if (TSharedPtr<FManagerState> State = Manager.Pin())
		{
			// Listed before the first attempt, because that attempt may end at once, and the
			// removal that follows has to find the request in the list.
			State->Add(SharedSelf());
		}
		return StartAttempt();
	}

	bool FRetryRequest::StartAttempt()
	{
		const FString BaseURL = FHttpRequestCommon::GetURL();
		FString URL = BaseURL;
		int32 DomainIndex = INDEX_NONE;
		if (Options.Domains && Options.Domains->Domains.Num() > 0)
		{
			const TArray<FString>& Domains = Options.Domains->Domains;
			// Read afresh for each attempt, so a retry follows a switch made by any request
			// sharing these domains. An index outside the list falls back to the first entry, and
			// an entry without a usable domain leaves the URL as it was set.
			DomainIndex = Options.Domains->ActiveIndex.load();
			DomainIndex = Domains.IsValidIndex(DomainIndex) ? DomainIndex : 0;
			const FString Domain = FGenericPlatformHttp::GetUrlDomain(Domains[DomainIndex]);
			URL = Domain.IsEmpty() ? BaseURL : HttpUrl::ReplaceDomain(BaseURL, Domain);
		}
		FHttpSettings AttemptSettings;
		{
			const FScopeLock Guard(Lock);
			AttemptSettings = Settings;
		}
		TSharedPtr<FHttpTransfer> Attempt = MakeTransfer(URL, AttemptSettings);
		TSharedPtr<FRetryRequest> Self = SharedSelf();
		Attempt->OnDone = [Self](FHttpAttemptResult&& Result) { Self->OnAttemptDone(std::move(Result)); };
		TSharedPtr<FHttpThread> Worker = FHttpThread::GetActive();
		bool bWasCancelled = false;
		{
			// Held across Submit, so OnAttemptDone cannot clear Transfer and Thread before they
			// have been recorded.
			const FScopeLock Guard(Lock);
			AttemptURL = URL;
			AttemptDomain = DomainIndex;
			++Attempts;
			HOST_LOG(LogHttp, VeryVerbose, TEXT("HTTP %s request to %s: attempt %u."), *Verb, *FGenericPlatformHttp::GetUrlDomain(URL), Attempts);
			// A cancel may have come while the stage was InFlight but no transfer existed yet;
			// CancelRequest then only sets the flag, and this is where it takes effect.
			bWasCancelled = bCancelled;
			if (!bCancelled && Worker && Worker->Submit(Attempt))
			{
				Transfer = Attempt;
				Thread = Worker;
				return true;
			}
			EnterStage(EStage::Done);
		}
		if (!bWasCancelled)
		{
			HOST_LOG(LogHttp, Warning, TEXT("Ended an HTTP request to %s: the HTTP module is not running."), *FGenericPlatformHttp::GetUrlDomain(URL));
		}
		// A cancelled request and one that found no running worker both end as Cancelled, without
		// a response.
		NoteFailure(EHttpAttemptFailure::Cancelled);
		CompleteAndLeave(nullptr, false);
		return false;
	}

	void FRetryRequest::OnAttemptDone(FHttpAttemptResult&& Result)
	{
		// Pinned for the whole call, so the state that ScheduleRetry saw still exists when
		// NotifyChange is called below.
		TSharedPtr<FManagerState> State = Manager.Pin();
		bool bRetry = false;
		{
			const FScopeLock Guard(Lock);
			Transfer.Reset();
			Thread.Reset();
			if (Result.Failure == EHttpAttemptFailure::ConnectFailed && AttemptDomain != INDEX_NONE)
			{
				// Only the first failure seen on a domain moves the shared index, so attempts that
				// fail together on one domain do not skip the next one.
				int32 Expected = AttemptDomain;
				// With three domains, two attempts failing on index 2 both expect 2: the first
				// stores (2 + 1) % 3 = 0, the second finds 0 and changes nothing.
				Options.Domains->ActiveIndex.compare_exchange_strong(Expected, (AttemptDomain + 1) % Options.Domains->Domains.Num());
			}
			bRetry = ScheduleRetry(Result, State);
			EnterStage(bRetry ? EStage::Waiting : EStage::Done);
		}
		if (bRetry)
		{
			// Lets BlockUntilFlushed work out its waiting time again, now that a retry has a due
			// time.
			State->NotifyChange();
			return;
		}
		Finish(std::move(Result));
	}

	// Called with Lock held. On true, Result has been moved into LastResult; on false it is
	// untouched, so the caller can finish the request with it.
	bool FRetryRequest::ScheduleRetry(FHttpAttemptResult& Result, const TSharedPtr<FManagerState>& State)
	{
		// Attempts already includes the one that just ended. With a limit of 2, attempts 1 and 2
		// may be followed by a retry and the third may not, so at most three are made.
		if (bCancelled || !State || Attempts > Options.RetryLimit
			|| !HttpRetryPolicy::IsRetryable(Result.Failure, Result.ResponseCode, Verb, Options.Codes, Options.Verbs))
		{
			return false;
		}
		const std::optional<double> Delay = HttpRetryPolicy::RetryDelay(Attempts, FindHeader(Result, TEXT("Retry-After")),
			Settings, FDateTime::UtcNow(), NextJitter());
		const double Now = FPlatformTime::Seconds();
		// A retry that would begin too late is not waited for: with the deadline at 100, the time
		// at 98 and a delay of 3, 101 is past it and the request ends now with the result it has.
		if (!Delay || Now + *Delay > Deadline)
		{
			return false;
		}
		HOST_LOG(LogHttp, Verbose, TEXT("HTTP request to %s: %s; retry %u of %u in %.3f s."), *FGenericPlatformHttp::GetUrlDomain(AttemptURL),
			*DescribeOutcome(Result), Attempts, Options.RetryLimit, *Delay);
		NextAttemptAt = Now + *Delay;
		LastResult = std::move(Result);
		return true;
	}

	// Returns a time only while the request goes on waiting. A waiting request past its deadline
	// is finished with its last result instead of being sent again.
	std::optional<double> FRetryRequest::Update(double Now)
	{
		FHttpAttemptResult Ended;
		bool bStart = false;
		{
			const FScopeLock Guard(Lock);
			bStart = Now <= Deadline;
			if (Stage != EStage::Waiting)
			{
				return std::nullopt;
			}
			if (bStart && Now < NextAttemptAt)
			{
				return NextAttemptAt;
			}
			// Leaving Waiting under the lock claims the request, so a second Update or a cancel on
			// another thread cannot start or finish it as well.
			EnterStage(bStart ? EStage::InFlight : EStage::Done);
			if (!bStart)
			{
				Ended = std::move(LastResult);
			}
		}
		if (bStart)
		{
			StartAttempt();
		}
		else
		{
			Finish(std::move(Ended));
		}
		return std::nullopt;
	}

	// Does nothing before the start or after the end. In flight it only asks for the cancel, and
	// the completion follows when the attempt ends; a waiting request has no attempt to report
	// back, so it is finished here.
	void FRetryRequest::CancelRequest()
	{
		FHttpAttemptResult Ended;
		{
			const FScopeLock Guard(Lock);
			if (Stage == EStage::Idle || Stage == EStage::Done)
			{
				return;
			}
			bCancelled = true;
			if (Stage == EStage::InFlight)
			{
				if (Transfer && Thread)
				{
					Thread->Cancel(Transfer);
				}
				return;
			}
			EnterStage(EStage::Done);
			Ended.Failure = EHttpAttemptFailure::Cancelled;
			Ended.Url = AttemptURL;
			Ended.Error = TEXT("cancelled");
		}
		Finish(std::move(Ended));
	}

	// Ends a waiting request with the result of its last attempt. One in flight is left to
	// OnAttemptDone.
	void FRetryRequest::Abandon()
	{
		FHttpAttemptResult Ended;
		{
			const FScopeLock Guard(Lock);
			if (Stage != EStage::Waiting)
			{
				return;
			}
			EnterStage(EStage::Done);
			Ended = std::move(LastResult);
		}
		Finish(std::move(Ended));
	}

	void FRetryRequest::Finish(FHttpAttemptResult&& Result)
	{
		// Any response counts as success, even a 503 whose retries have run out, so the completion
		// has to look at the response code itself.
		const bool bSucceeded = Result.Failure == EHttpAttemptFailure::None;
		if (!bSucceeded)
		{
			HOST_LOG(LogHttp, Verbose, TEXT("HTTP %s request to %s failed: %s"), *GetVerb(),
				*FGenericPlatformHttp::GetUrlDomain(Result.Url), *Result.Error);
		}
		NoteFailure(Result.Failure);
		CompleteAndLeave(bSucceeded ? FHttpResponsePtr(MakeShared<FHttpResponse>(std::move(Result))) : nullptr, bSucceeded);
	}

	void FRetryRequest::CompleteAndLeave(FHttpResponsePtr InResponse, bool bSucceeded)
	{
		// The completion runs before the request leaves the manager, so BlockUntilFlushed returns
		// only after every completion has run.
		TSharedPtr<FRetryRequest> Self = SharedSelf();
		// Holds the request by a shared pointer, because Remove may drop the manager's reference
		// while this still runs.
		auto Run = [Self, InResponse, bSucceeded]() {
			Self->Complete(InResponse, bSucceeded);
			if (TSharedPtr<FManagerState> State = Self->Manager.Pin())
			{
				State->Remove(Self.Get());
			}
		};
		TSharedPtr<FHttpThread> Worker = FHttpThread::GetActive();
		// On the HTTP thread the completion runs directly. Elsewhere it is queued there, and if no
		// worker takes it, it runs on the calling thread so that the request still completes and
		// leaves the list.
		if (Worker && Worker->IsCurrentThread())
		{
			Run();
		}
		else if (!Worker || !Worker->RunOnThread(Run))
		{
			Run();
		}
	}
}
