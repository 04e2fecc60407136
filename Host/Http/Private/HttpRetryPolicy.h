// The retry decisions of the retry manager as pure functions (the policy itself is described in
// HttpRetrySystem.h): whether an attempt's outcome is worth another attempt, and how long to wait.
//
// Threads: pure functions.
#pragma once

#include "HttpRetrySystem.h"
#include "HttpTransfer.h"
#include "DateTime.h"

#include <optional>

namespace HttpRetryPolicy
{
	// True when an attempt that ended with Failure (and ResponseCode, for a response) may be
	// retried under the request's sets of codes and verbs (empty sets: the defaults).
	bool IsRetryable(EHttpAttemptFailure Failure, int32 ResponseCode, const FString& Verb,
		const FHttpRetrySystem::FRetryResponseCodes& Codes, const FHttpRetrySystem::FRetryVerbs& Verbs);

	// Seconds before retry RetryNumber (1 for the first): min(Max, Base * 2^(RetryNumber-1)),
	// moved into [D/2, D] by Jitter (0 to 1).
	double BackoffSeconds(uint32 RetryNumber, double BaseSeconds, double MaxSeconds, double Jitter);

	// Seconds that a Retry-After value asks for (a count of seconds, or an HTTP date measured from
	// NowUtc; a date in the past gives 0). None for anything else.
	std::optional<double> ParseRetryAfter(const FString& Value, const FDateTime& NowUtc);

	// Seconds to wait before retry RetryNumber after a response whose Retry-After header is
	// RetryAfter (empty when absent); none when Retry-After asks for longer than the settings allow.
	std::optional<double> RetryDelay(uint32 RetryNumber, const FString& RetryAfter, const FHttpSettings& Settings,
		const FDateTime& NowUtc, double Jitter);
}
