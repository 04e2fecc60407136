// The retry manager: makes requests that it sends again on failures worth retrying, and moves a
// request among retry domains when a domain cannot be reached.
//
// Retry policy (a request is attempted at most 1 + its retry limit times):
// - Retried: transport failures (no connection, reset, timeout: nothing or part of a response
//   arrived) and, when the request's set of response codes is empty, the codes 429, 502, 503 and
//   504; a non-empty set replaces those codes. A non-empty set of verbs limits retries of
//   responses and of failures after connecting to those verbs; a failure to connect is retried
//   for any verb, since nothing reached a server. Never retried: cancels and refused requests.
// - Delay before retry N (N = 1, 2, ...): D = min(Http.RetryBackoffMaxSeconds (30),
//   Http.RetryBackoffBaseSeconds (1) * 2^(N-1)), jittered uniformly within [D/2, D].
// - A response with Retry-After (seconds or an HTTP date) waits that long instead; a Retry-After
//   longer than Http.RetryAfterMaxSeconds (60) ends the request with that response.
// - With a retry timeout, no attempt starts later than that many seconds after ProcessRequest.
// - Retry domains: every attempt goes to the domain at the shared active index. A failure to
//   connect moves the index to the next domain (wrapping), so that attempt's retry and every
//   later request of the manager go there.
// Delays count on the platform clock (FPlatformTime::Seconds), so the test clock moves them.
//
// Threads: the manager's operations may be called on any thread (the ticker's, normally); retries
// start on the thread that calls Update or BlockUntilFlushed; completions run on the HTTP thread.
#pragma once

#include "HostHttpApi.h"
#include "HttpRequest.h"

#include <atomic>
#include <optional>

namespace FHttpRetrySystem
{
	using FRetryLimitCountSetting = std::optional<uint32>;
	using FRetryTimeoutRelativeSecondsSetting = std::optional<double>;
	using FRetryResponseCodes = TSet<int32>;
	using FRetryVerbs = TSet<FString>;

	// Domains (host, or host:port) that a request's attempts may go to, and the index of the one
	// in use, shared by every request given this object. Entries holding a scheme count as their
	// domain. Threads: the list never changes; the index is atomic.
	struct FRetryDomains
	{
		explicit FRetryDomains(TArray<FString>&& InDomains) : Domains(std::move(InDomains)) {}

		const TArray<FString> Domains;
		std::atomic<int32> ActiveIndex{ 0 };
	};
	using FRetryDomainsPtr = TSharedPtr<FRetryDomains, ESPMode::ThreadSafe>;

	class FManagerState;

	// How many requests a manager holds between ProcessRequest and completion, and how many of
	// them wait for a retry: what lets Update return at once on a frame with nothing to start.
	struct FManagerCounts
	{
		std::atomic<int32> Requests{ 0 };
		std::atomic<int32> Waiting{ 0 };
	};

	class HOSTHTTP_API FManager
	{
	public:
		// Defaults for requests that do not override them; an unset timeout means none.
		FManager(FRetryLimitCountSetting InRetryLimitCountDefault, FRetryTimeoutRelativeSecondsSetting InRetryTimeoutRelativeSecondsDefault);
		// Requests waiting for a retry complete at once with their last outcome (on the HTTP
		// thread); attempts in flight finish without further retries. Does not block.
		~FManager();
		FManager(const FManager&) = delete;
		FManager& operator=(const FManager&) = delete;

		// A new request retried by this manager; unset overrides take the defaults. The caller owns
		// it; the manager keeps it from ProcessRequest until its completion.
		TSharedRef<IHttpRequest> CreateRequest(
			FRetryLimitCountSetting InRetryLimitCountOverride = {},
			FRetryTimeoutRelativeSecondsSetting InRetryTimeoutRelativeSecondsOverride = {},
			const FRetryResponseCodes& InRetryResponseCodes = {},
			const FRetryVerbs& InRetryVerbs = {},
			FRetryDomainsPtr InRetryDomains = nullptr);

		// Starts the retries that are due, on the calling thread. Returns true when no request of
		// this manager is in flight or waiting. Never blocks. A frame with no request waiting
		// for a retry costs two loads here.
		bool Update()
		{
			if (Counts->Requests.load(std::memory_order_acquire) == 0)
			{
				return true;
			}
			return Counts->Waiting.load(std::memory_order_acquire) > 0 && UpdateWaiting();
		}

		// Runs Update until no request is in flight or waiting, or TimeoutSeconds of real time have
		// passed (a bound on how long it blocks, even under the test clock). Needs no ticker.
		void BlockUntilFlushed(float TimeoutSeconds);

	private:
		bool UpdateWaiting();

		TSharedPtr<FManagerState> State;
		// The state's counts, which live as long as State.
		const FManagerCounts* Counts = nullptr;
	};
}
