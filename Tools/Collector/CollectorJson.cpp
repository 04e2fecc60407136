/*
 * Rows read from the store become JSON objects through small helpers, and the documents are put
 * together from those. One session's document and the whole-store document both go through
 * SessionDetail, which takes events already read and fetches the requests they arrived in. When a
 * read fails, false and the store's reason are passed straight up to the caller.
 */
#include "CollectorJson.h"

#include <algorithm>

namespace
{
	using FJson = nlohmann::json;

	constexpr const char* SummaryEventName = "SessionSummary";

	FJson OptionalText(const std::optional<std::string>& Text)
	{
		return Text ? FJson(*Text) : FJson(nullptr);
	}

	// Pairs in an array keep the order of the attributes and any repeated name, as in
	// [["A",1],["A",2]], where an object would keep one "A". Starting from array() gives [] rather
	// than null when there are none.
	FJson AttributePairs(const std::vector<FCollectorAttribute>& Attributes)
	{
		FJson Pairs = FJson::array();
		for (const FCollectorAttribute& Attribute : Attributes)
		{
			Pairs.push_back(FJson::array({Attribute.Name, Attribute.Value}));
		}
		return Pairs;
	}

	FJson SessionJson(const FStoredSession& Session)
	{
		return {{"session_id", Session.SessionId}, {"app_id", Session.AppId}, {"app_version", Session.AppVersion}, {"user_id", Session.UserId},
			{"app_environment", OptionalText(Session.AppEnvironment)}, {"events", Session.Events}, {"requests", Session.Requests},
			{"repeats_dropped", Session.RepeatsDropped}, {"first_received", Session.FirstReceived}, {"last_received", Session.LastReceived}};
	}

	FJson EventJson(const FStoredEvent& Row)
	{
		return {{"id", Row.Id}, {"name", Row.Event.Name}, {"received_utc", Row.ReceivedUtc},
			{"recorded_utc", OptionalText(FCollectorJson::RecordedUtc(Row.ReceivedUtc, Row.Event.DateOffset))}, {"request_id", Row.RequestId},
			{"attributes", AttributePairs(Row.Event.Attributes)}};
	}

	FJson PayloadJson(const FStoredRequest& Request)
	{
		return {{"request_id", Request.Id}, {"received_utc", Request.ReceivedUtc}, {"protocol", LexToString(Request.Protocol)},
			{"events", Request.EventCount}, {"body", OptionalText(Request.Body)}};
	}

	// The session's first "SessionSummary", as [name, value] pairs; null when it sent none.
	FJson SummaryJson(const std::vector<FStoredEvent>& Events)
	{
		const auto Found = std::find_if(Events.begin(), Events.end(), [](const FStoredEvent& Row) { return Row.Event.Name == SummaryEventName; });
		return Found != Events.end() ? AttributePairs(Found->Event.Attributes) : FJson(nullptr);
	}

	bool SessionDetail(const FCollectorStore& Store, const FStoredSession& Session, const std::vector<FStoredEvent>& Events, FJson& Out, std::string& OutError)
	{
		// One id is added per event, so three events from request 7 give 7, 7, 7, and the list
		// goes to ReadRequests with its repeats.
		std::vector<int64> RequestIds;
		FJson EventList = FJson::array();
		for (const FStoredEvent& Row : Events)
		{
			RequestIds.push_back(Row.RequestId);
			EventList.push_back(EventJson(Row));
		}
		std::vector<FStoredRequest> Requests;
		if (!Store.ReadRequests(RequestIds, Requests, OutError))
		{
			return false;
		}
		FJson Payloads = FJson::array();
		for (const FStoredRequest& Request : Requests)
		{
			Payloads.push_back(PayloadJson(Request));
		}
		// Out is written only after the requests were read, so a failure here leaves it as it was.
		Out = {{"session", SessionJson(Session)}, {"events", std::move(EventList)}, {"flows", FCollectorJson::Flows(Events)},
			{"summary", SummaryJson(Events)}, {"payloads", std::move(Payloads)}};
		return true;
	}

	bool EqualsIgnoringAsciiCase(const std::string& A, const std::string& B)
	{
		// The sizes are compared first because std::equal would otherwise read past a shorter B.
		// The bytes are taken as unsigned since std::tolower is undefined for negative values.
		return A.size() == B.size() && std::equal(A.begin(), A.end(), B.begin(), [](unsigned char X, unsigned char Y) { return std::tolower(X) == std::tolower(Y); });
	}
}

bool FCollectorJson::Sessions(const FCollectorStore& Store, const FCollectorRefusals& Refused, FJson& Out, std::string& OutError)
{
	std::vector<FStoredSession> Sessions;
	if (!Store.ReadSessions(Sessions, OutError))
	{
		return false;
	}
	FJson List = FJson::array();
	for (const FStoredSession& Session : Sessions)
	{
		List.push_back(SessionJson(Session));
	}
	// An explicit object makes a collector without refusals report {} rather than null.
	FJson RefusedJson = FJson::object();
	for (const auto& [Reason, Count] : Refused)
	{
		RefusedJson[Reason] = Count;
	}
	Out = {{"sessions", std::move(List)},
		{"delivery", {{"requests", Store.CountRequests()}, {"events", Store.CountEvents()}, {"repeats_dropped", Store.CountRepeats()}, {"refused", RefusedJson}}}};
	return true;
}

bool FCollectorJson::Session(const FCollectorStore& Store, const std::string& SessionId, FJson& Out, std::string& OutError)
{
	std::vector<FStoredSession> Sessions;
	std::vector<FStoredEvent> Events;
	if (!Store.ReadSessions(Sessions, OutError) || !Store.ReadSessionEvents(SessionId, Events, OutError))
	{
		return false;
	}
	const auto Found = std::find_if(Sessions.begin(), Sessions.end(), [&](const FStoredSession& Session) { return EqualsIgnoringAsciiCase(Session.SessionId, SessionId); });
	// An unknown session is not a failure: Out stays null and the result is true, while false
	// means the store could not be read. Callers must check both.
	Out = nullptr;
	return Found == Sessions.end() || SessionDetail(Store, *Found, Events, Out, OutError);
}

bool FCollectorJson::Everything(const FCollectorStore& Store, const FCollectorRefusals& Refused, FJson& Out, std::string& OutError)
{
	std::vector<FStoredSession> Sessions;
	// Sessions gives out only JSON, so the rows are read again here for their ids. It also fills
	// Out before the details exist: if a later read fails, Out holds a document without "details"
	// and must not be used.
	if (!FCollectorJson::Sessions(Store, Refused, Out, OutError) || !Store.ReadSessions(Sessions, OutError))
	{
		return false;
	}
	FJson Details = FJson::array();
	for (const FStoredSession& Session : Sessions)
	{
		std::vector<FStoredEvent> Events;
		FJson Detail;
		if (!Store.ReadSessionEvents(Session.SessionId, Events, OutError) || !SessionDetail(Store, Session, Events, Detail, OutError))
		{
			return false;
		}
		Details.push_back(std::move(Detail));
	}
	Out["details"] = std::move(Details);
	return true;
}

std::string FCollectorJson::Dump(const FJson& Document, int Indent)
{
	// The library's default handler throws on a byte that is not UTF-8, and stored text may hold
	// one. An Indent of -1 puts the whole document on one line.
	return Document.dump(Indent, ' ', false, FJson::error_handler_t::replace);
}
