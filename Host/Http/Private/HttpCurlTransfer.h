// The libcurl side of one attempt: the easy handle that sends a FHttpTransfer as this library
// promises (no signals, timeouts and a low-speed limit, TLS verified, no redirects, http and https
// only, the response body capped) and the reading of its outcome.
//
// Threads: GlobalInit on any thread (it runs once); the rest on the worker thread only.
#pragma once

#include "HttpTransfer.h"

namespace HttpCurl
{
	// Initialises libcurl for the process, once. It is never cleaned up: other users of libcurl in
	// the process may still need it, and cleaning up is not thread-safe.
	void GlobalInit();

	// Sets every option of Easy (a new handle or one reset to libcurl's defaults) for Transfer and
	// makes it Transfer.Easy, ready to add to a multi handle. False, with Result set to Refused,
	// when Easy is null or libcurl will not take the request.
	bool Prepare(FHttpTransfer& Transfer, CURL* Easy);

	// Reads the outcome of a finished easy handle (CurlCode is its CURLcode) into Transfer.Result.
	void ReadOutcome(FHttpTransfer& Transfer, int CurlCode);

	// Frees the header list and hands back the easy handle (null when there was none, or when it
	// was handed back before), which no longer belongs to Transfer.
	CURL* Detach(FHttpTransfer& Transfer);
}
