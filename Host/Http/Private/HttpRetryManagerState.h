// What the retry manager shares with its requests: the defaults and the list of requests between
// ProcessRequest and completion. Requests hold it weakly, so a destroyed manager simply stops
// their retries.
//
// Threads: any; Lock guards the list and the change counter. The state never calls into a request
// while it holds Lock (requests call into the state while holding theirs). Two atomic counts, of
// the requests listed and of those waiting for a retry, let Update return at once when there is
// nothing to start, without a lock or a clock read: that is every frame's tick between uploads.
#pragma once

#include "HostMutex.h"
#include "HttpRetryRequest.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <vector>

namespace FHttpRetrySystem
{
	class FManagerState
	{
	public:
		FManagerState(FRetryLimitCountSetting InRetryLimitDefault, FRetryTimeoutRelativeSecondsSetting InTimeoutDefault)
			: RetryLimitDefault(InRetryLimitDefault.value_or(0)), TimeoutDefault(InTimeoutDefault) {}

		const uint32 RetryLimitDefault;
		const std::optional<double> TimeoutDefault;

		void Add(const TSharedPtr<FRetryRequest>& Request);
		void Remove(const FRetryRequest* Request);
		// Wakes BlockUntilFlushed: a request finished or now waits for a retry.
		void NotifyChange();
		// A request began or stopped waiting for a retry; called under that request's lock, so
		// the count follows each request's stage exactly.
		void NoteWaiting(bool bNowWaiting) { Counts.Waiting.fetch_add(bNowWaiting ? 1 : -1, std::memory_order_acq_rel); }
		// Runs every request's Update. True when none is left; OutNextDue is the earliest time a
		// waiting request is due (infinity when none waits).
		bool Update(double& OutNextDue);
		// Empties the list, for the manager's destruction.
		std::vector<TSharedPtr<FRetryRequest>> TakeAll();
		uint64 GetChangeCount();
		const FManagerCounts& GetCounts() const { return Counts; }
		// Waits until the change count differs from Seen, or for at most Wait.
		void WaitForChange(uint64 Seen, std::chrono::steady_clock::duration Wait);

	private:
		FMutex Lock;
		std::condition_variable Changed;
		uint64 ChangeCount GUARDED_BY(Lock) = 0;
		std::vector<TSharedPtr<FRetryRequest>> Requests GUARDED_BY(Lock);
		// Requests.size() as last written under Lock, and the requests in the stage Waiting.
		FManagerCounts Counts;
	};
}
