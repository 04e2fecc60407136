// One HTTP request and its response. A request is filled in by the thread that made it, started
// once with ProcessRequest and then sent by the HTTP library's worker thread; its completion
// delegate runs exactly once per started request, on that worker thread (only when the HTTP
// module is not running does it run at once on the caller's thread).
//
// Threads: setters belong to the thread that made the request and are ignored (with a warning)
// once it has started; getters, CancelRequest and the shared pointers work on any thread.
// A response never changes after it is handed to the completion.
#pragma once

#include "HostHttpApi.h"
#include "HostCore.h"

class IHttpRequest;
class IHttpResponse;

// Why a completed request has no response. ConnectionLost means a connection was made and then
// failed or timed out before a whole response came back, so the server may have acted on it;
// ConnectionFailed means nothing reached a server.
enum class EHttpRequestFailure : uint8
{
	None,
	ConnectionFailed,
	ConnectionLost,
	Cancelled,
	Refused,
};

using FHttpRequestPtr = TSharedPtr<IHttpRequest, ESPMode::ThreadSafe>;
using FHttpResponsePtr = TSharedPtr<IHttpResponse, ESPMode::ThreadSafe>;

// Request, response (null when none arrived) and bSucceeded: true when a whole response arrived,
// whatever its status code; false for connection failures, timeouts, cancels and refused requests.
using FHttpRequestCompleteDelegate = TDelegate<void(FHttpRequestPtr Request, FHttpResponsePtr Response, bool bSucceeded)>;

class HOSTHTTP_API IHttpResponse
{
public:
	virtual ~IHttpResponse() = default;
	// The HTTP status code, e.g. 200.
	virtual int32 GetResponseCode() const = 0;
	// The body bytes as received, cut at the library's response size limit.
	virtual const TArray<uint8>& GetContent() const = 0;
	// The body decoded from UTF-8 (malformed bytes become U+FFFD).
	virtual FString GetContentAsString() const = 0;
	// The value of the response header Name (ignoring case); empty when absent.
	virtual FString GetHeader(const FString& Name) const = 0;
	// The URL that this response answers.
	virtual FString GetURL() const = 0;
};

class HOSTHTTP_API IHttpRequest
{
public:
	virtual ~IHttpRequest() = default;

	// The URL as set; once an attempt of a retried request went to another retry domain, the
	// URL that attempt used.
	virtual FString GetURL() const = 0;
	// Sets the URL; only http:// and https:// URLs are sent, others fail at ProcessRequest.
	virtual void SetURL(const FString& URL) = 0;
	// The verb; "GET" until one is set.
	virtual FString GetVerb() const = 0;
	// Sets the verb (e.g. "POST"); kept in upper case.
	virtual void SetVerb(const FString& Verb) = 0;
	// Sets a header. A later header of the same name (ignoring case) replaces the earlier one.
	// A name or value holding CR, LF or NUL, or a name that is not an HTTP token, is never sent:
	// the request is marked bad, a warning is logged and ProcessRequest fails it.
	virtual void SetHeader(const FString& Name, const FString& Value) = 0;
	// The value of header Name as set (ignoring case); empty when not set.
	virtual FString GetHeader(const FString& Name) const = 0;
	// Takes the body bytes.
	virtual void SetContent(TArray<uint8>&& Content) = 0;
	// Sets the body to the UTF-8 form of Text.
	virtual void SetContentAsString(const FString& Text) = 0;
	// The body bytes as set.
	virtual const TArray<uint8>& GetContent() const = 0;
	// Gives the body away once the request has completed with a response (no transfer reads it
	// any more), so its buffer can serve again; the body is then empty. Empty before that.
	virtual TArray<uint8> TakeContent() = 0;

	// The completion delegate; bind it before ProcessRequest. It runs once, on the HTTP thread.
	virtual FHttpRequestCompleteDelegate& OnProcessRequestComplete() = 0;
	// Starts the request without blocking. True when it was handed to the HTTP thread. False when
	// it was refused (bad URL or header, module not running: the completion still runs once, with
	// no response) or had already been started (nothing happens).
	virtual bool ProcessRequest() = 0;
	// Stops a started request (and its retries); its completion runs once with bSucceeded false.
	// Does nothing for a request that has not started or has finished. Does not block.
	virtual void CancelRequest() = 0;
	// The response of the last attempt, once the request has completed; else null.
	virtual FHttpResponsePtr GetResponse() const = 0;
	// Why the last attempt got no response, once the request has completed; None when it got one
	// or has not completed.
	virtual EHttpRequestFailure GetFailure() const = 0;
};
