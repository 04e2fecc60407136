/*
 * Sends the request as a single attempt and turns its result into the completion. ProcessRequest
 * freezes and checks the fields, then submits a transfer whose OnDone leads to OnAttemptDone,
 * which completes the request.
 */
#include "HttpPlainRequest.h"

#include "HttpResponse.h"
#include "PlatformHttp.h"

bool FHttpPlainRequest::ProcessRequest()
{
	if (!StartChecked())
	{
		return false;
	}
	TSharedPtr<FHttpTransfer> Attempt = MakeTransfer(GetURL(), FHttpSettings::Current());
	TSharedPtr<FHttpPlainRequest> Self = StaticCastSharedPtr<FHttpPlainRequest>(AsShared().ToSharedPtr());
	Attempt->OnDone = [Self](FHttpAttemptResult&& Result) { Self->OnAttemptDone(std::move(Result)); };
	TSharedPtr<FHttpThread> Worker = FHttpThread::GetActive();
	{
		// Held across Submit, so the attempt cannot end before it is recorded here.
		const FScopeLock Guard(Lock);
		if (Worker && Worker->Submit(Attempt))
		{
			Thread = Worker;
			Transfer = Attempt;
			return true;
		}
	}
	// Runs after Lock is released, because Refuse reads the verb and URL through getters that take
	// it.
	Refuse(TEXT("the HTTP module is not running"));
	return false;
}

void FHttpPlainRequest::CancelRequest()
{
	const FScopeLock Guard(Lock);
	if (Transfer && Thread)
	{
		Thread->Cancel(Transfer);
	}
}

void FHttpPlainRequest::OnAttemptDone(FHttpAttemptResult&& Result)
{
	{
		const FScopeLock Guard(Lock);
		// The request and its transfer hold each other while the attempt runs; dropping Transfer
		// breaks that cycle.
		Transfer.Reset();
		Thread.Reset();
	}
	const bool bSucceeded = Result.Failure == EHttpAttemptFailure::None;
	if (!bSucceeded)
	{
		HOST_LOG(LogHttp, Verbose, TEXT("HTTP %s request to %s failed: %s"), *GetVerb(),
			*FGenericPlatformHttp::GetUrlDomain(Result.Url), *Result.Error);
	}
	NoteFailure(Result.Failure);
	Complete(bSucceeded ? FHttpResponsePtr(MakeShared<FHttpResponse>(std::move(Result))) : nullptr, bSucceeded);
}
