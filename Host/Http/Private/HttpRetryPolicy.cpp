/*
 * Decides whether an outcome deserves another attempt and how long to wait for it. The caller asks
 * IsRetryable first and then RetryDelay, which prefers the server's Retry-After and otherwise
 * falls back to BackoffSeconds.
 */
#include "HttpRetryPolicy.h"

#include <curl/curl.h>

#include <algorithm>
#include <cmath>

namespace HttpRetryPolicy
{
	bool IsRetryable(EHttpAttemptFailure Failure, int32 ResponseCode, const FString& Verb,
		const FHttpRetrySystem::FRetryResponseCodes& Codes, const FHttpRetrySystem::FRetryVerbs& Verbs)
	{
		const bool bVerbAllowed = Verbs.Num() == 0 || Verbs.Contains(Verb);
		switch (Failure)
		{
		case EHttpAttemptFailure::ConnectFailed:
			// Without a connection no server acted on the request, so repeating it is harmless for
			// any verb. After a Transport failure the server may have acted, so the verb set
			// decides.
			return true;
		case EHttpAttemptFailure::Transport:
			return bVerbAllowed;
		case EHttpAttemptFailure::None:
			// A set of codes replaces the default ones below instead of adding to them.
			if (Codes.Num() > 0)
			{
				return bVerbAllowed && Codes.Contains(ResponseCode);
			}
			return bVerbAllowed && (ResponseCode == 429 || ResponseCode == 502 || ResponseCode == 503 || ResponseCode == 504);
		case EHttpAttemptFailure::Cancelled:
		case EHttpAttemptFailure::Refused:
			break;
		}
		return false;
	}

	double BackoffSeconds(uint32 RetryNumber, double BaseSeconds, double MaxSeconds, double Jitter)
	{
		// Retry 0 counts as 1, and the cap of 62 bounds the exponent. With base 2, maximum 60 and
		// jitter 0.5, retry 4 gives 2 * 2^3 = 16, then 16 * 0.75 = 12 seconds.
		const int Exponent = int(std::min<uint32>(std::max<uint32>(RetryNumber, 1) - 1, 62));
		const double Full = std::min(MaxSeconds, std::ldexp(BaseSeconds, Exponent));
		return Full * (0.5 + 0.5 * std::clamp(Jitter, 0.0, 1.0));
	}

	std::optional<double> ParseRetryAfter(const FString& Value, const FDateTime& NowUtc)
	{
		const std::string Text = Value.TrimStartAndEnd().ToUTF8();
		// Needed before the digit test, which an empty text would pass and then make std::stod
		// throw.
		if (Text.empty())
		{
			return std::nullopt;
		}
		if (std::all_of(Text.begin(), Text.end(), [](char C) { return C >= '0' && C <= '9'; }))
		{
			// Long runs of digits saturate: such a wait is beyond any limit anyway.
			return Text.size() > 12 ? 1e12 : std::stod(Text);
		}
		const time_t When = curl_getdate(Text.c_str(), nullptr);
		if (When == time_t(-1))
		{
			return std::nullopt;
		}
		return std::max(0.0, double(int64(When) - NowUtc.ToUnixTimestamp()));
	}

	std::optional<double> RetryDelay(uint32 RetryNumber, const FString& RetryAfter, const FHttpSettings& Settings,
		const FDateTime& NowUtc, double Jitter)
	{
		if (const std::optional<double> Asked = ParseRetryAfter(RetryAfter, NowUtc))
		{
			if (*Asked > Settings.RetryAfterMaxSeconds)
			{
				return std::nullopt;
			}
			return *Asked;
		}
		return BackoffSeconds(RetryNumber, Settings.RetryBackoffBaseSeconds, Settings.RetryBackoffMaxSeconds, Jitter);
	}
}
