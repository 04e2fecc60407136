// Fields, checks, attempts and completion shared by every request.
#include "HttpRequestCommon.h"

#include "PlatformHttp.h"

namespace
{
	bool IsTokenChar(TCHAR C)
	{
		if ((C >= u'a' && C <= u'z') || (C >= u'A' && C <= u'Z') || (C >= u'0' && C <= u'9'))
		{
			return true;
		}
		return C != 0 && std::u16string_view(u"!#$%&'*+-.^_`|~").find(C) != std::u16string_view::npos;
	}

	// An empty text is no token, so an empty verb or header name is refused like one with a space
	// in it.
	bool IsToken(const FString& Text)
	{
		if (Text.IsEmpty())
		{
			return false;
		}
		for (TCHAR C : Text.View())
		{
			if (!IsTokenChar(C))
			{
				return false;
			}
		}
		return true;
	}

	bool HasScheme(const FString& URL, const TCHAR* Scheme)
	{
		return URL.StartsWith(Scheme) && URL.Len() > HostChar::Strlen(Scheme);
	}

	const TPair<FString, FString>* FindHeader(const TArray<TPair<FString, FString>>& Headers, const FString& Name)
	{
		return Headers.FindByPredicate([&Name](const TPair<FString, FString>& Header) { return Header.Key == Name; });
	}
}

bool FHttpRequestCommon::IsValidHeaderName(const FString& Name)
{
	return IsToken(Name);
}

bool FHttpRequestCommon::IsValidHeaderValue(const FString& Value)
{
	for (TCHAR C : Value.View())
	{
		if (C == u'\r' || C == u'\n' || C == 0)
		{
			return false;
		}
	}
	return true;
}

// The caller holds Lock, so URL is read directly here; GetURL would try to take the same lock
// again.
bool FHttpRequestCommon::AcceptChange(const TCHAR* What) const
{
	if (bStarted)
	{
		HOST_LOG(LogHttp, Warning, TEXT("Ignored setting the %s of an HTTP request to %s: it has already started."), What,
			*FGenericPlatformHttp::GetUrlDomain(URL));
		return false;
	}
	return true;
}

FString FHttpRequestCommon::GetURL() const
{
	const FScopeLock Guard(Lock);
	return URL;
}

void FHttpRequestCommon::SetURL(const FString& InURL)
{
	const FScopeLock Guard(Lock);
	if (AcceptChange(TEXT("URL")))
	{
		URL = InURL;
	}
}

FString FHttpRequestCommon::GetVerb() const
{
	const FScopeLock Guard(Lock);
	return Verb;
}

void FHttpRequestCommon::SetVerb(const FString& InVerb)
{
	const FScopeLock Guard(Lock);
	if (AcceptChange(TEXT("verb")))
	{
		// Upper case is stored, so "post" and "POST" give the same request and compare alike
		// against a retry verb set.
		Verb = InVerb.ToUpper();
	}
}

void FHttpRequestCommon::SetHeader(const FString& Name, const FString& Value)
{
	const FScopeLock Guard(Lock);
	if (!AcceptChange(TEXT("header")))
	{
		return;
	}
	if (!IsValidHeaderName(Name) || !IsValidHeaderValue(Value))
	{
		// The header is dropped here and the whole request refused at ProcessRequest: sending it
		// without the header could be as wrong as sending the header.
		if (HeaderProblem.IsEmpty())
		{
			// Only the first problem is kept, and nothing clears it: setting the same header again
			// with a valid value does not make the request sendable.
			HeaderProblem = IsValidHeaderName(Name)
				? FString::Printf(TEXT("the value of header '%s' holds CR, LF or NUL"), *Name)
				: FString(TEXT("a header name is empty or holds characters a header name may not hold"));
		}
		return;
	}
	// A header set twice keeps its place in the list and takes the new value, so each name is sent
	// once.
	for (TPair<FString, FString>& Header : Headers)
	{
		if (Header.Key == Name)
		{
			Header = { Name, Value };
			return;
		}
	}
	Headers.Add({ Name, Value });
}

FString FHttpRequestCommon::GetHeader(const FString& Name) const
{
	const FScopeLock Guard(Lock);
	const TPair<FString, FString>* Found = FindHeader(Headers, Name);
	return Found ? Found->Value : FString();
}

void FHttpRequestCommon::SetContent(TArray<uint8>&& InContent)
{
	const FScopeLock Guard(Lock);
	if (AcceptChange(TEXT("body")))
	{
		Content = std::move(InContent);
	}
}

// The body is the UTF-8 bytes without a terminating NUL. SetContent takes Lock and checks for a
// started request, so neither is done here.
void FHttpRequestCommon::SetContentAsString(const FString& Text)
{
	const std::string Bytes = Text.ToUTF8();
	SetContent(TArray<uint8>(reinterpret_cast<const uint8*>(Bytes.data()), int32(Bytes.size())));
}

TArray<uint8> FHttpRequestCommon::TakeContent()
{
	const FScopeLock Guard(Lock);
	// The body is given back only once a response has arrived. Before that the worker may still be
	// reading it in place, and after a completion without a response it stays with the request, so
	// the caller gets an empty array in both cases.
	if (!bCompleted.load() || !Response)
	{
		return TArray<uint8>();
	}
	return std::move(Content);
}

FHttpResponsePtr FHttpRequestCommon::GetResponse() const
{
	const FScopeLock Guard(Lock);
	return Response;
}

bool FHttpRequestCommon::MarkStarted()
{
	const FScopeLock Guard(Lock);
	if (bStarted)
	{
		HOST_LOG(LogHttp, Warning, TEXT("An HTTP request to %s was started twice; the second start is ignored."),
			*FGenericPlatformHttp::GetUrlDomain(URL));
		return false;
	}
	bStarted = true;
	return true;
}

// Starting comes before checking, so no other thread can change a field between the check and the
// sending. A request that fails the check therefore stays started: it cannot be corrected and
// started again, and its completion runs through Refuse.
bool FHttpRequestCommon::StartChecked()
{
	if (!MarkStarted())
	{
		return false;
	}
	const FString Problem = FindProblem();
	if (!Problem.IsEmpty())
	{
		Refuse(Problem);
		return false;
	}
	return true;
}

bool FHttpRequestCommon::IsStarted() const
{
	const FScopeLock Guard(Lock);
	return bStarted;
}

// Checks the URL first, then the verb, then what SetHeader recorded, and reports only the first
// problem found.
FString FHttpRequestCommon::FindProblem() const
{
	const FScopeLock Guard(Lock);
	if (!HasScheme(URL, TEXT("http://")) && !HasScheme(URL, TEXT("https://")))
	{
		return TEXT("its URL is not an http:// or https:// URL");
	}
	if (!IsToken(Verb))
	{
		return TEXT("its verb holds characters a verb may not hold");
	}
	return HeaderProblem;
}

// Copies the verb and headers into the transfer as UTF-8 but only points at the body. The URL is a
// parameter because a retried request may send an attempt to another domain than the one that was
// set.
TSharedPtr<FHttpTransfer> FHttpRequestCommon::MakeTransfer(const FString& AttemptURL, const FHttpSettings& Settings)
{
	TSharedPtr<FHttpTransfer> Transfer = MakeShared<FHttpTransfer>().ToSharedPtr();
	const FScopeLock Guard(Lock);
	Transfer->Url = AttemptURL.ToUTF8();
	Transfer->Verb = Verb.ToUTF8();
	Transfer->Settings = Settings;
	for (const TPair<FString, FString>& Header : Headers)
	{
		// "Name;" is libcurl's form for a header with an empty value ("Name:" would remove it).
		Transfer->HeaderLines.push_back(Header.Value.IsEmpty() ? Header.Key.ToUTF8() + ";"
			: Header.Key.ToUTF8() + ": " + Header.Value.ToUTF8());
	}
	// libcurl would otherwise add "Expect: 100-continue" to large bodies (a wasted round trip)
	// and label a body it was given no type for as a form.
	if (!FindHeader(Headers, TEXT("Expect")))
	{
		Transfer->HeaderLines.push_back("Expect:");
	}
	if (!FindHeader(Headers, TEXT("Content-Type")))
	{
		Transfer->HeaderLines.push_back("Content-Type:");
	}
	// The fields are frozen, so the worker may read the body in place while this request lives.
	Transfer->Body = &Content;
	// Body points into this object, so the transfer must own a reference to it; without that, a
	// caller dropping the request would leave the worker reading freed memory.
	Transfer->KeepAlive = AsShared().GetStd();
	return Transfer;
}

void FHttpRequestCommon::Complete(FHttpResponsePtr InResponse, bool bSucceeded)
{
	bool bExpected = false;
	// Exactly one caller gets past this exchange. A later one returns without touching Response,
	// so the first outcome stands.
	if (!bCompleted.compare_exchange_strong(bExpected, true))
	{
		return;
	}
	FHttpRequestCompleteDelegate Delegate;
	{
		const FScopeLock Guard(Lock);
		Response = InResponse;
		// Moved out, so a completion that holds this request is released after it has run.
		Delegate = std::move(CompleteDelegate);
		CompleteDelegate.Unbind();
	}
	// Runs outside Lock, since the delegate may well call GetResponse or TakeContent on this
	// request, and both take it.
	Delegate.ExecuteIfBound(FHttpRequestPtr(AsShared()), InResponse, bSucceeded);
}

void FHttpRequestCommon::CompleteOnHttpThread(FHttpResponsePtr InResponse, bool bSucceeded)
{
	// The queued task holds a reference, so the request survives until its completion has run even
	// if its creator lets go of it at once.
	TSharedPtr<FHttpRequestCommon> Self = AsShared().ToSharedPtr();
	TSharedPtr<FHttpThread> Thread = FHttpThread::GetActive();
	// RunOnThread can also turn the task down; completing on the calling thread then makes sure
	// the delegate still runs.
	if (!Thread || !Thread->RunOnThread([Self, InResponse, bSucceeded]() { Self->Complete(InResponse, bSucceeded); }))
	{
		Complete(InResponse, bSucceeded);
	}
}

// Translates an attempt's outcome into the request's public one. It is stored before the
// completion so that a delegate calling GetFailure sees the final value.
void FHttpRequestCommon::NoteFailure(EHttpAttemptFailure AttemptFailure)
{
	switch (AttemptFailure)
	{
	case EHttpAttemptFailure::None: Failure.store(EHttpRequestFailure::None); break;
	case EHttpAttemptFailure::ConnectFailed: Failure.store(EHttpRequestFailure::ConnectionFailed); break;
	case EHttpAttemptFailure::Transport: Failure.store(EHttpRequestFailure::ConnectionLost); break;
	case EHttpAttemptFailure::Cancelled: Failure.store(EHttpRequestFailure::Cancelled); break;
	case EHttpAttemptFailure::Refused: Failure.store(EHttpRequestFailure::Refused); break;
	}
}

// Must be called without Lock, because the getters below take it. The completion still runs, so a
// caller whose ProcessRequest returned false also gets its delegate called, possibly before that
// call returns when the HTTP thread cannot take the task.
void FHttpRequestCommon::Refuse(const FString& Problem)
{
	Failure.store(EHttpRequestFailure::Refused);
	// Only the domain: the rest of a URL may carry identities that do not belong in a log.
	HOST_LOG(LogHttp, Warning, TEXT("Refused an HTTP %s request to '%s': %s."), *GetVerb(),
		*FGenericPlatformHttp::GetUrlDomain(FHttpRequestCommon::GetURL()), *Problem);
	CompleteOnHttpThread(nullptr, false);
}
