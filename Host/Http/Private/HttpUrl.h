// Finding and swapping the domain (host, or host:port) of a URL, for GetUrlDomain and for retries
// that move a request to another domain.
//
// Threads: pure functions.
#pragma once

#include "HostCore.h"

namespace HttpUrl
{
	// The range [OutStart, OutEnd) of URL's domain; false when it has none.
	bool FindDomain(const FString& URL, int32& OutStart, int32& OutEnd);
	// URL with its domain replaced by Domain; URL unchanged when it has no domain.
	FString ReplaceDomain(const FString& URL, const FString& Domain);
}
