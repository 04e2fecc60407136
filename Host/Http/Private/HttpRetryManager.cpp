// The retry manager and the state it shares with its requests.
#include "HttpRetryManagerState.h"

#include <algorithm>
#include <limits>

namespace FHttpRetrySystem
{
	void FManagerState::Add(const TSharedPtr<FRetryRequest>& Request)
	{
		const FScopeLock Guard(Lock);
		Requests.push_back(Request);
		// Written while Lock is held, so the count always matches the list as the last holder left
		// it.
		Counts.Requests.store(int32(Requests.size()), std::memory_order_release);
	}

	// A request that TakeAll has already handed out is simply not found. The counter is raised
	// under Lock, before the notification, so a thread about to sleep in WaitForChange cannot miss
	// the change.
	void FManagerState::Remove(const FRetryRequest* Request)
	{
		{
			const FScopeLock Guard(Lock);
			std::erase_if(Requests, [Request](const TSharedPtr<FRetryRequest>& Held) { return Held.Get() == Request; });
			Counts.Requests.store(int32(Requests.size()), std::memory_order_release);
			++ChangeCount;
		}
		Changed.notify_all();
	}

	void FManagerState::NotifyChange()
	{
		{
			const FScopeLock Guard(Lock);
			++ChangeCount;
		}
		Changed.notify_all();
	}

	bool FManagerState::Update(double& OutNextDue)
	{
		OutNextDue = std::numeric_limits<double>::infinity();
		// Requests in flight need nothing from Update; only a waiting one may be due.
		if (Counts.Requests.load(std::memory_order_acquire) == 0)
		{
			return true;
		}
		if (Counts.Waiting.load(std::memory_order_acquire) <= 0)
		{
			return false;
		}
		std::vector<TSharedPtr<FRetryRequest>> Snapshot;
		{
			const FScopeLock Guard(Lock);
			// The requests run from a copy, without Lock: a request that ends inside its Update
			// may call Remove on this same thread, which takes Lock and alters the list. The
			// copied pointers also keep each request alive meanwhile.
			Snapshot = Requests;
		}
		const double Now = FPlatformTime::Seconds();
		for (const TSharedPtr<FRetryRequest>& Request : Snapshot)
		{
			if (const std::optional<double> Due = Request->Update(Now))
			{
				OutNextDue = std::min(OutNextDue, *Due);
			}
		}
		// Looked up again, because the updates above may have removed requests and other threads
		// may have added some.
		const FScopeLock Guard(Lock);
		return Requests.empty();
	}

	std::vector<TSharedPtr<FRetryRequest>> FManagerState::TakeAll()
	{
		const FScopeLock Guard(Lock);
		Counts.Requests.store(0, std::memory_order_release);
		return std::move(Requests);
	}

	uint64 FManagerState::GetChangeCount()
	{
		const FScopeLock Guard(Lock);
		return ChangeCount;
	}

	void FManagerState::WaitForChange(uint64 Seen, std::chrono::steady_clock::duration Wait)
	{
		const std::chrono::steady_clock::time_point Until = std::chrono::steady_clock::now() + Wait;
		FUniqueLock Guard(Lock);
		// A wake-up without a change goes round again, and since Until is a fixed point in time,
		// such wake-ups cannot stretch the total wait.
		while (ChangeCount == Seen && Changed.wait_until(Guard.Native(), Until) == std::cv_status::no_timeout)
		{
		}
	}

	FManager::FManager(FRetryLimitCountSetting InRetryLimitCountDefault, FRetryTimeoutRelativeSecondsSetting InRetryTimeoutRelativeSecondsDefault)
		: State(MakeShared<FManagerState>(InRetryLimitCountDefault, InRetryTimeoutRelativeSecondsDefault).ToSharedPtr())
		, Counts(&State->GetCounts())
	{
	}

	// The list is taken and the state released before any request is abandoned, so requests ending
	// here no longer find a manager through their weak pointer unless another thread still holds
	// the state.
	FManager::~FManager()
	{
		std::vector<TSharedPtr<FRetryRequest>> Left = State->TakeAll();
		State.Reset();
		for (const TSharedPtr<FRetryRequest>& Request : Left)
		{
			Request->Abandon();
		}
	}

	// An override that is set wins even at zero: a limit of 0 turns retries off although the
	// default may be 5. The request joins the manager's list only when it is started.
	TSharedRef<IHttpRequest> FManager::CreateRequest(FRetryLimitCountSetting InRetryLimitCountOverride,
		FRetryTimeoutRelativeSecondsSetting InRetryTimeoutRelativeSecondsOverride, const FRetryResponseCodes& InRetryResponseCodes,
		const FRetryVerbs& InRetryVerbs, FRetryDomainsPtr InRetryDomains)
	{
		FRetryOptions Options;
		Options.RetryLimit = InRetryLimitCountOverride.value_or(State->RetryLimitDefault);
		Options.TimeoutSeconds = InRetryTimeoutRelativeSecondsOverride ? InRetryTimeoutRelativeSecondsOverride : State->TimeoutDefault;
		Options.Codes = InRetryResponseCodes;
		Options.Verbs = InRetryVerbs;
		Options.Domains = std::move(InRetryDomains);
		return MakeShared<FRetryRequest>(TWeakPtr<FManagerState>(State), std::move(Options));
	}

	bool FManager::UpdateWaiting()
	{
		double NextDue = 0.0;
		return State->Update(NextDue);
	}

	void FManager::BlockUntilFlushed(float TimeoutSeconds)
	{
		using FClock = std::chrono::steady_clock;
		const FClock::time_point End = FClock::now() + std::chrono::duration_cast<FClock::duration>(
			std::chrono::duration<double>(std::max(0.0f, TimeoutSeconds)));
		for (;;)
		{
			// Read before Update, so a request that finishes between the two makes WaitForChange
			// return at once instead of sleeping.
			const uint64 Seen = State->GetChangeCount();
			double NextDue = 0.0;
			const FClock::time_point Now = FClock::now();
			// On the HTTP thread nothing could finish while this waits, so one pass is all it does.
			const TSharedPtr<FHttpThread> Worker = FHttpThread::GetActive();
			// Update comes first in the condition, so even a zero or negative timeout gives due
			// retries one pass. Running out of time cancels nothing; requests left over carry on.
			if (State->Update(NextDue) || Now >= End || (Worker && Worker->IsCurrentThread()))
			{
				return;
			}
			// Wake for a finished request at once, for a due retry on time, and now and then to see
			// a clock that a test moves.
			const double UntilDue = std::clamp(NextDue - FPlatformTime::Seconds(), 0.0, 0.05);
			const FClock::duration Wait = std::min<FClock::duration>(End - Now,
				std::chrono::duration_cast<FClock::duration>(std::chrono::duration<double>(UntilDue)));
			State->WaitForChange(Seen, Wait);
		}
	}
}
