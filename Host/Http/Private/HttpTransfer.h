// One attempt of a request as the worker thread sends it: what to send (fixed before it is handed
// over) and what came back. The owner's completion OnDone runs exactly once, on the worker thread,
// after libcurl has let go of everything the attempt points at.
//
// Threads: the inputs are written before Submit and only read afterwards; the Curl* members and
// Result belong to the worker thread.
#pragma once

#include "HttpSettings.h"

#include <memory>
#include <string>
#include <vector>

typedef void CURL;
struct curl_slist;

enum class EHttpAttemptFailure : uint8
{
	None,          // a whole response arrived (its body may have been cut at the size limit)
	ConnectFailed, // no connection was made: resolving, connecting or the TLS handshake failed
	Transport,     // connected, but no whole response: reset, timeout, nothing sent back
	Cancelled,     // cancelled by the owner or by the module's shutdown
	Refused,       // never sent: the request itself is unusable
};

struct FHttpAttemptResult
{
	EHttpAttemptFailure Failure = EHttpAttemptFailure::None;
	int32 ResponseCode = 0;
	TArray<uint8> Body;
	TArray<TPair<FString, FString>> Headers;
	FString Url;
	FString Error;
};

class FHttpTransfer
{
public:
	using FOnDone = TFunction<void(FHttpAttemptResult&& Result)>;

	// Inputs. Body points into an object that KeepAlive owns.
	std::string Url;
	std::string Verb;
	std::vector<std::string> HeaderLines;
	const TArray<uint8>* Body = nullptr;
	std::shared_ptr<const void> KeepAlive;
	FHttpSettings Settings;
	FOnDone OnDone;

	// Worker thread state.
	std::string HostKey;
	CURL* Easy = nullptr;
	curl_slist* CurlHeaders = nullptr;
	FHttpAttemptResult Result;
	bool bBodyCut = false;
	char ErrorBuffer[256] = {};
};
