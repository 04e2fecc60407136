// How the collector answers one request: injected faults, reading the request, storing it, and
// the answers for requests that never reach a handler (over a limit, unknown path, exception).
#include "CollectorServer.h"

#include "CollectorConnections.h"
#include "CollectorServerShared.h"
#include "DateTime.h"

#include <httplib.h>

namespace
{
	// The parameters of the URL alone. The HTTP library also merges a form-encoded body into its
	// parameters, and a payload sent with that content type must not turn into parameters.
	FCollectorParams UrlParams(const httplib::Request& Request)
	{
		FCollectorParams Params;
		// Reads the raw target, the one place the body cannot have touched. Without a '?' the
		// parameters stay empty.
		const size_t Mark = Request.target.find('?');
		if (Mark != std::string::npos)
		{
			httplib::detail::parse_query_text(Request.target.substr(Mark + 1), Params);
		}
		return Params;
	}

	// The Idempotency-Key header, when there is one; false with the reason for a bad one. This HTTP
	// library drops a header with an empty value, so such a request counts as one without a key.
	bool TakeIdempotencyKey(const httplib::Request& Request, std::optional<std::string>& Out, std::string& OutReason)
	{
		// Several keys are refused rather than one picked, since the key decides whether the
		// request counts as a repeat.
		const size_t Count = Request.get_header_value_count(IdempotencyKeyHeader);
		if (Count > 1)
		{
			OutReason = "the " + std::string(IdempotencyKeyHeader) + " header is given " + std::to_string(Count) + " times";
			return false;
		}
		if (Count == 1)
		{
			Out = Request.get_header_value(IdempotencyKeyHeader);
		}
		// An absent key passes: Out stays empty and the validity check is skipped.
		return !Out || IsValidIdempotencyKey(*Out, OutReason);
	}

	// The request and, for the collector protocol, its key; false with the reason.
	bool ReadUpload(ECollectorProtocol Protocol, const httplib::Request& Request, FCollectorRequest& Out, std::string& OutReason)
	{
		const FCollectorParams Params = UrlParams(Request);
		if (Protocol == ECollectorProtocol::Legacy)
		{
			const bool bRead = ParseLegacyRequest(Params, Out, OutReason);
			// A legacy request carries its payload in the URL, so the whole target is kept as its
			// raw form. No Idempotency-Key is read for this protocol.
			Out.Raw = Request.target;
			return bRead;
		}
		// The header is looked at only after the body has parsed, so a request with both faults is
		// refused with the parser's reason.
		const bool bRead = ParseCollectorRequest(Params, Request.body, Out, OutReason) && TakeIdempotencyKey(Request, Out.IdempotencyKey, OutReason);
		Out.Raw = Request.body;
		return bRead;
	}

	// "POST /datavane/api/v1/public/data from port 40112", for log lines.
	std::string Describe(const httplib::Request& Request)
	{
		// Takes the path, not the target: the query string, which holds the payload of a legacy
		// request, stays out of the log.
		return Request.method + " " + QuoteForReason(Request.path) + " from port " + std::to_string(Request.remote_port);
	}
}

// Draws the fault for this request first, counts it, and stores the request only when there is no
// fault. The delay comes after storing and before the injected answers, so it slows every outcome
// alike, refusals included.
void FCollectorServer::HandleUpload(ECollectorProtocol Protocol, const httplib::Request& Request, httplib::Response& Response)
{
	const FCollectorDecision Decision = Faults.Next();
	{
		const FScopeLock Guard(StateLock);
		++Stats.Requests;
		Stats.InjectedFailures += Decision.Fault == ECollectorFault::Fail ? 1 : 0;
		Stats.Dropped += Decision.Fault == ECollectorFault::Drop ? 1 : 0;
		// Injected faults get an entry in RefusedByReason but do not raise Stats.Refused, which
		// StoreUpload raises for unreadable requests.
		if (Decision.Fault != ECollectorFault::None)
		{
			CountRefusal(Decision.Fault == ECollectorFault::Fail ? "injected failure" : "dropped on purpose");
		}
	}
	const uint64 Number = Decision.RequestNumber;
	if (Decision.Fault == ECollectorFault::None)
	{
		// Stored before the delay: a client that gives up while waiting has its events in the
		// store already, and its retry with the same key is answered as a repeat.
		StoreUpload(Protocol, Request, Response);
	}
	DelayAnswer();
	if (Decision.Fault == ECollectorFault::Fail)
	{
		const int32 Status = Settings.Faults.FailStatus;
		HOST_LOG(LogCollector, Log, TEXT("Injected status %d for request %llu, %s; nothing stored"), Status, Number, Describe(Request).c_str());
		Answer(Response, Status, "injected failure: status " + std::to_string(Status) + " for request " + std::to_string(Number));
	}
	else if (Decision.Fault == ECollectorFault::Drop)
	{
		// The 503 below is filled in whether or not the connection was found; once the connection
		// is closed, it has nowhere to go.
		const bool bClosed = FCollectorHttpServer::CloseConnectionWithoutAnswer();
		HOST_LOG(LogCollector, Log, TEXT("Dropped request %llu, %s, without an answer%s; nothing stored"), Number, Describe(Request).c_str(),
			bClosed ? "" : " (its connection was not found, so it gets 503 instead)");
		Answer(Response, 503, "injected drop for request " + std::to_string(Number));
	}
}

// Ends in one of four answers: 400 for a request that cannot be read, 500 when the store fails,
// and 200 for both a repeat and a fresh store. StateLock is taken only around the counters, so it
// is not held during parsing, storing or logging.
void FCollectorServer::StoreUpload(ECollectorProtocol Protocol, const httplib::Request& Request, httplib::Response& Response)
{
	FCollectorRequest Upload;
	std::string Reason;
	if (!ReadUpload(Protocol, Request, Upload, Reason))
	{
		{
			const FScopeLock Guard(StateLock);
			++Stats.Refused;
			CountRefusal("bad request");
		}
		HOST_LOG(LogCollector, Warning, TEXT("Refused %s: %s"), Describe(Request).c_str(), Reason.c_str());
		Answer(Response, 400, Reason);
		return;
	}
	const std::string Received = FDateTime::UtcNow().ToIso8601().ToUTF8();
	std::string Error;
	const FCollectorStoreResult Stored = Store.StoreRequest(Upload, Received, Error);
	// A request id of 0 marks a failed store, with the reason in Error. This must be tested before
	// bRepeat, which has a meaning only for a request that has an id.
	if (Stored.RequestId == 0)
	{
		{
			const FScopeLock Guard(StateLock);
			++Stats.StoreErrors;
			CountRefusal("store error");
		}
		HOST_LOG(LogCollector, Error, TEXT("Could not store %s: %s"), Describe(Request).c_str(), Error.c_str());
		Answer(Response, 500, "the collector could not store the request: " + Error);
		return;
	}
	if (Stored.bRepeat)
	{
		// A repeat leaves StoredRequests and StoredEvents alone, so those totals count each stored
		// payload once. The event count in the answer comes from this upload.
		AnswerRepeat(Request, Response, Stored.RequestId, Upload.Events.size());
		return;
	}
	{
		const FScopeLock Guard(StateLock);
		++Stats.StoredRequests;
		Stats.StoredEvents += Upload.Events.size();
	}
	// Set only by a fresh store; a repeat or a refusal leaves the value as it was.
	EventsStoredOnThisThread = int64(Upload.Events.size());
	// The counters were changed under StateLock before this call, so a woken thread that takes the
	// lock sees the new totals. It also wakes threads in DelayAnswer, which go back to waiting.
	StateChanged.notify_all();
	HOST_LOG(LogCollector, Verbose, TEXT("Stored %d events of %s"), int32(Upload.Events.size()), Describe(Request).c_str());
	Answer(Response, 200, "stored " + std::to_string(Upload.Events.size()) + " events");
}

// Answers 200 like a first store, so a sender that lost the first answer learns that its events
// are kept and need not be sent again.
void FCollectorServer::AnswerRepeat(const httplib::Request& Request, httplib::Response& Response, int64 StoredId, size_t EventCount)
{
	{
		const FScopeLock Guard(StateLock);
		++Stats.RepeatsDropped;
	}
	// The key itself names the sender's payload, so it stays out of the log.
	HOST_LOG(LogCollector, Log, TEXT("Repeat of request %lld, %s: its Idempotency-Key was stored before, so it is not stored again"),
		static_cast<long long>(StoredId), Describe(Request).c_str());
	Answer(Response, 200, "stored " + std::to_string(EventCount) + " events before; this repeat was not stored again");
}

// Only fills in the response; the HTTP library sends it after the handler returns. That is why
// DelayAnswer can hold an answer back simply by blocking the handler.
void FCollectorServer::Answer(httplib::Response& Response, int32 Status, const std::string& Text) const
{
	Response.status = Status;
	Response.set_content(Text + "\n", "text/plain; charset=utf-8");
}

// Gives a body to error responses that have none. An answer that already has a body is neither
// changed nor counted a second time.
void FCollectorServer::DescribeError(const httplib::Request& Request, httplib::Response& Response)
{
	// The handlers' own answers already say why.
	if (!Response.body.empty())
	{
		return;
	}
	// Checked before the status, because a timeout replaces whatever status the library chose with
	// 408.
	if (FCollectorHttpServer::HasRequestTimedOut())
	{
		// Counted and logged once the connection is closed.
		Response.status = 408;
		Response.set_header("Connection", "close");
		Answer(Response, 408, "the request did not arrive whole within " + std::to_string(Settings.RequestTimeoutMs) + " ms");
		return;
	}
	std::string Reason;
	switch (Response.status)
	{
	case 404: Reason = "no collector endpoint here: use POST " + std::string(CollectorPath) + " or GET /SendEvent.1, or see the page at /"; break;
	case 413: Reason = "the request body is larger than the limit of " + std::to_string(Settings.MaxBodyBytes) + " bytes"; break;
	case 414: Reason = "the request line is longer than the collector accepts"; break;
	default: Reason = "the request could not be read as HTTP (status " + std::to_string(Response.status) + ")"; break;
	}
	// Only 413 and 400 are counted here; the others are just logged. A 413 raises OverLimit as
	// well as its reason, while a 400 shares the "bad request" reason with StoreUpload.
	if (Response.status == 413 || Response.status == 400)
	{
		const FScopeLock Guard(StateLock);
		Stats.OverLimit += Response.status == 413 ? 1 : 0;
		CountRefusal(Response.status == 413 ? "too large" : "bad request");
	}
	HOST_LOG(LogCollector, Warning, TEXT("Refused %s: %s"), Describe(Request).c_str(), Reason.c_str());
	Answer(Response, Response.status, Reason);
}

// Waits on the condition variable instead of sleeping, so that a stopping server can cut the delay
// short.
void FCollectorServer::DelayAnswer()
{
	if (Settings.Faults.DelayMs == 0)
	{
		return;
	}
	// A fixed deadline, so wake-ups do not lengthen the delay: with 500 ms, a notification after
	// 200 ms leaves 300 ms to wait.
	const std::chrono::steady_clock::time_point Until = std::chrono::steady_clock::now() + std::chrono::milliseconds(Settings.Faults.DelayMs);
	FUniqueLock Guard(StateLock);
	// The wait releases StateLock, so other requests can store and count meanwhile. The loop is
	// needed because every stored request notifies StateChanged; only bStopping or the deadline
	// ends it.
	while (!bStopping && StateChanged.wait_until(Guard.Native(), Until) == std::cv_status::no_timeout)
	{
	}
}

// Shares the OverLimit counter with bodies that are too large; RefusedByReason tells the two
// apart. Closing the connection frees its place for another client.
void FCollectorServer::RefuseOverLimit(const httplib::Request& Request, httplib::Response& Response)
{
	{
		const FScopeLock Guard(StateLock);
		++Stats.OverLimit;
		CountRefusal("too many connections");
	}
	HOST_LOG(LogCollector, Warning, TEXT("Refused %s: all %d connections are in use"), Describe(Request).c_str(), Settings.MaxConnections);
	Response.set_header("Connection", "close");
	Answer(Response, 503, "the collector serves at most " + std::to_string(Settings.MaxConnections) + " connections at a time; try again later");
}

// The caller must hold StateLock, as every call in these handlers does. A reason seen for the
// first time gets its own entry.
void FCollectorServer::CountRefusal(const char* Reason)
{
	++Stats.RefusedByReason[Reason];
}

// Rethrows the exception to learn its type: a std::exception gives its message, anything else
// keeps the default text. Exception must not be null, since rethrowing a null pointer is
// undefined.
void FCollectorServer::AnswerException(const httplib::Request& Request, httplib::Response& Response, std::exception_ptr Exception)
{
	std::string What = "unknown exception";
	try
	{
		std::rethrow_exception(Exception);
	}
	catch (const std::exception& Error)
	{
		What = Error.what();
	}
	catch (...)
	{
	}
	HOST_LOG(LogCollector, Error, TEXT("Failed on %s: %s"), Describe(Request).c_str(), What.c_str());
	Answer(Response, 500, "the collector failed: " + What);
}
