// The retry decisions as tables: which outcomes are retried, how long each wait is, and how a
// Retry-After value reads.
#include "HttpRetryPolicy.h"

#include <gtest/gtest.h>

using EFailure = EHttpAttemptFailure;

TEST(HttpRetryPolicyTest, WhatIsRetried)
{
	// An empty set means the defaults: 429, 502, 503 and 504 are retried, for either verb tried
	// here. A filled set replaces them, so with Only500 a 503 is final.
	const FHttpRetrySystem::FRetryResponseCodes NoCodes;
	const FHttpRetrySystem::FRetryVerbs NoVerbs;
	const FHttpRetrySystem::FRetryResponseCodes Only500{ 500 };
	// The verb list guards against repeating a request the server may have acted on, so it blocks
	// a POST after a transport failure but not after a failed connect. Case doesn't matter: get
	// matches GET.
	const FHttpRetrySystem::FRetryVerbs OnlyGet{ TEXT("GET") };
	struct
	{
		EFailure Failure;
		int32 Code;
		const TCHAR* Verb;
		const FHttpRetrySystem::FRetryResponseCodes& Codes;
		const FHttpRetrySystem::FRetryVerbs& Verbs;
		bool bRetry;
	} Cases[] = {
		{ EFailure::ConnectFailed, 0, TEXT("POST"), NoCodes, NoVerbs, true },
		{ EFailure::ConnectFailed, 0, TEXT("POST"), NoCodes, OnlyGet, true },   // nothing reached a server
		{ EFailure::Transport, 0, TEXT("POST"), NoCodes, NoVerbs, true },
		{ EFailure::Transport, 0, TEXT("POST"), NoCodes, OnlyGet, false },
		{ EFailure::None, 429, TEXT("POST"), NoCodes, NoVerbs, true },
		{ EFailure::None, 502, TEXT("POST"), NoCodes, NoVerbs, true },
		{ EFailure::None, 503, TEXT("POST"), NoCodes, NoVerbs, true },
		{ EFailure::None, 504, TEXT("GET"), NoCodes, NoVerbs, true },
		{ EFailure::None, 200, TEXT("POST"), NoCodes, NoVerbs, false },
		{ EFailure::None, 500, TEXT("POST"), NoCodes, NoVerbs, false },
		{ EFailure::None, 400, TEXT("POST"), NoCodes, NoVerbs, false },
		{ EFailure::None, 500, TEXT("POST"), Only500, NoVerbs, true },
		{ EFailure::None, 503, TEXT("POST"), Only500, NoVerbs, false },
		{ EFailure::None, 503, TEXT("get"), NoCodes, OnlyGet, true },
		{ EFailure::Cancelled, 0, TEXT("POST"), NoCodes, NoVerbs, false },
		{ EFailure::Refused, 0, TEXT("POST"), NoCodes, NoVerbs, false },
	};
	for (const auto& Case : Cases)
	{
		EXPECT_EQ(HttpRetryPolicy::IsRetryable(Case.Failure, Case.Code, Case.Verb, Case.Codes, Case.Verbs), Case.bRetry)
			<< int(Case.Failure) << " " << Case.Code;
	}
}

TEST(HttpRetryPolicyTest, BackoffDoublesWithJitterUpToItsCap)
{
	// The rows follow min(base * 2^(retry - 1), cap) * (0.5 + jitter / 2). Retry 3 with jitter 0.5
	// gives 4 * 0.75 = 3 s. The cap comes before the jitter: retry 6 gives 32, cut to 30, and
	// jitter 0 halves that to 15.
	struct
	{
		// Counted from 1, the first retry waiting at most the base.
		uint32 Retry;
		double Jitter;
		double Expected;
	} Cases[] = {
		{ 1, 0.0, 0.5 }, { 1, 1.0, 1.0 }, { 2, 0.0, 1.0 }, { 3, 0.5, 3.0 },
		{ 6, 1.0, 30.0 }, { 6, 0.0, 15.0 },  // capped at 30 s
		{ 4000000000u, 1.0, 30.0 },           // no overflow for absurd retry numbers
		{ 1, 7.0, 1.0 },                      // jitter out of range is clamped
	};
	for (const auto& Case : Cases)
	{
		EXPECT_DOUBLE_EQ(HttpRetryPolicy::BackoffSeconds(Case.Retry, 1.0, 30.0, Case.Jitter), Case.Expected) << Case.Retry;
	}
}

TEST(HttpRetryPolicyTest, RetryAfterValues)
{
	// A fixed noon, so a date half a minute later reads as 30 s and one an hour earlier as 0, not
	// as a negative wait.
	const FDateTime Now(2021, 1, 1, 12, 0, 0);
	struct
	{
		const TCHAR* Value;
		// No value means the header can't be read, which differs from 0.0, a valid request to
		// retry at once.
		std::optional<double> Expected;
	} Cases[] = {
		{ TEXT("120"), 120.0 },
		{ TEXT(" 0 "), 0.0 },
		{ TEXT("Fri, 01 Jan 2021 12:00:30 GMT"), 30.0 },
		{ TEXT("Fri, 01 Jan 2021 11:00:00 GMT"), 0.0 },     // already past
		{ TEXT("99999999999999999999"), 1e12 },              // far beyond any maximum
		{ TEXT("-5"), std::nullopt },
		{ TEXT("1.5"), std::nullopt },
		{ TEXT("soon"), std::nullopt },
		{ TEXT(""), std::nullopt },
	};
	for (const auto& Case : Cases)
	{
		EXPECT_EQ(HttpRetryPolicy::ParseRetryAfter(Case.Value, Now), Case.Expected) << FString(Case.Value).ToUTF8();
	}

	FHttpSettings Settings;
	Settings.RetryAfterMaxSeconds = 60.0;
	EXPECT_EQ(HttpRetryPolicy::RetryDelay(1, TEXT("60"), Settings, Now, 0.0), 60.0);
	// One second over the maximum means no retry at all, not a wait cut to 60; exactly 60 is still
	// accepted.
	EXPECT_EQ(HttpRetryPolicy::RetryDelay(1, TEXT("61"), Settings, Now, 0.0), std::nullopt);
	// An unreadable header falls back to the backoff: retry 2 at full jitter doubles the default
	// base of 1 s.
	EXPECT_EQ(HttpRetryPolicy::RetryDelay(2, TEXT("bad"), Settings, Now, 1.0), 2.0);
}
