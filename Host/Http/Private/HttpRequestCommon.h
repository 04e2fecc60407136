// What plain and retried requests share: the fields set before the start (URL, verb, headers,
// body, completion), their checks, the making of one attempt, and the once-only completion.
//
// Threads: fields are guarded by Lock and frozen by StartChecked; Complete may be called from any
// thread and runs the delegate only the first time.
#pragma once

#include "HostMutex.h"
#include "HttpRequest.h"
#include "HttpThread.h"

#include <atomic>

class FHttpRequestCommon : public IHttpRequest, public TSharedFromThis<FHttpRequestCommon>
{
public:
	FString GetURL() const override;
	void SetURL(const FString& InURL) override;
	FString GetVerb() const override;
	void SetVerb(const FString& InVerb) override;
	void SetHeader(const FString& Name, const FString& Value) override;
	FString GetHeader(const FString& Name) const override;
	void SetContent(TArray<uint8>&& InContent) override;
	void SetContentAsString(const FString& Text) override;
	// The body is its creator's until the start and frozen from then on, which no lock can say.
	const TArray<uint8>& GetContent() const override NO_THREAD_SAFETY_ANALYSIS { return Content; }
	TArray<uint8> TakeContent() override;
	// Bound by the creator before the start; Complete takes it only after the start.
	FHttpRequestCompleteDelegate& OnProcessRequestComplete() override NO_THREAD_SAFETY_ANALYSIS { return CompleteDelegate; }
	FHttpResponsePtr GetResponse() const override;
	EHttpRequestFailure GetFailure() const override { return Failure.load(); }

	// True when Name may be sent as a header name (an HTTP token).
	static bool IsValidHeaderName(const FString& Name);
	// True when Value holds no CR, LF or NUL.
	static bool IsValidHeaderValue(const FString& Value);

protected:
	// Freezes the fields and checks them. False when the request had already been started (the
	// second start is logged and ignored) or cannot be sent (it is refused, see Refuse).
	bool StartChecked();
	// An attempt at AttemptURL with this request's verb, headers and body; the attempt keeps the
	// request alive and calls nothing until its OnDone is set.
	TSharedPtr<FHttpTransfer> MakeTransfer(const FString& AttemptURL, const FHttpSettings& Settings);
	// Runs the completion the first time only, on the calling thread.
	void Complete(FHttpResponsePtr InResponse, bool bSucceeded);
	// Runs Complete on the HTTP thread, or at once when the module is not running.
	void CompleteOnHttpThread(FHttpResponsePtr InResponse, bool bSucceeded);
	// Refuses the request: logs why and completes it without a response.
	void Refuse(const FString& Problem);
	// Records why the attempt that ends the request got no response; call before Complete.
	void NoteFailure(EHttpAttemptFailure AttemptFailure);
	bool IsStarted() const;

	mutable FMutex Lock;

private:
	bool AcceptChange(const TCHAR* What) const REQUIRES(Lock);
	// Freezes the fields. False when the request had already been started.
	bool MarkStarted();
	// Why the request cannot be sent, or empty when it can.
	FString FindProblem() const;

	FString URL GUARDED_BY(Lock);
	FString Verb GUARDED_BY(Lock) = TEXT("GET");
	TArray<TPair<FString, FString>> Headers GUARDED_BY(Lock);
	TArray<uint8> Content GUARDED_BY(Lock);
	FString HeaderProblem GUARDED_BY(Lock);
	FHttpRequestCompleteDelegate CompleteDelegate GUARDED_BY(Lock);
	FHttpResponsePtr Response GUARDED_BY(Lock);
	bool bStarted GUARDED_BY(Lock) = false;
	std::atomic<bool> bCompleted{ false };
	std::atomic<EHttpRequestFailure> Failure{ EHttpRequestFailure::None };
};
