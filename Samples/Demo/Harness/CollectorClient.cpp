/*
 * Turns blocking HTTP GETs into plain structs describing what the collector received. Read first
 * fetches the session list and filters it by id, then fetches the events of the sessions that
 * matched and gathers them in one vector. WaitForEvents polls the session list alone and adds up
 * its event counts, so it never downloads events. Both go through GetJson, which reports a 404 as
 * a null document and leaves its meaning to the caller: an error for the session list, no events
 * for a single session.
 */
#include "CollectorClient.h"

#include "HostHttp.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <future>
#include <thread>

namespace
{
	constexpr auto RequestTimeout = std::chrono::seconds(30);

	bool SameId(const std::string& A, const std::string& B)
	{
		// The size check has to come first: this form of std::equal reads B for as many characters
		// as A has.
		return A.size() == B.size() && std::equal(A.begin(), A.end(), B.begin(), [](char X, char Y) {
			// std::tolower is undefined for negative values, which a plain char can hold for
			// non-ASCII bytes, hence the casts.
			return std::tolower(static_cast<unsigned char>(X)) == std::tolower(static_cast<unsigned char>(Y));
		});
	}

	bool IsOneOf(const std::string& Id, const std::set<std::string>& Ids)
	{
		// A linear scan, because the set is ordered with regard to case: find("ABC-1") would miss
		// a stored "abc-1".
		return std::any_of(Ids.begin(), Ids.end(), [&Id](const std::string& Other) { return SameId(Id, Other); });
	}

	// GETs Url and parses its body. False with the reason when no answer came, or none that is
	// JSON; a 404 gives a null document.
	bool GetJson(const std::string& Url, nlohmann::json& Out, std::string& OutError)
	{
		TSharedRef<IHttpRequest> Request = FHttpModule::Get().CreateRequest();
		Request->SetURL(FString::FromUTF8(Url.c_str()));
		// The promise is shared with the completion callback, so it lives as long as either side
		// needs it.
		auto Done = std::make_shared<std::promise<void>>();
		std::future<void> Finished = Done->get_future();
		Request->OnProcessRequestComplete() = FHttpRequestCompleteDelegate::CreateLambda([Done](FHttpRequestPtr, FHttpResponsePtr, bool) { Done->set_value(); });
		Request->ProcessRequest();
		if (Finished.wait_for(RequestTimeout) != std::future_status::ready)
		{
			Request->CancelRequest();
			// This second wait has no time limit. It relies on a cancelled request still running
			// its completion callback, and it keeps the response from being read before the
			// request has completed.
			Finished.wait();
		}
		const FHttpResponsePtr Response = Request->GetResponse();
		if (!Response.IsValid())
		{
			OutError = "no answer to GET " + Url;
			return false;
		}
		if (Response->GetResponseCode() == 404)
		{
			Out = nullptr;
			return true;
		}
		const TArray<uint8>& Body = Response->GetContent();
		// With exceptions turned off, a body that is not JSON, an empty one included, gives a
		// discarded value, which the next check turns into an error.
		Out = nlohmann::json::parse(Body.GetData(), Body.GetData() + Body.Num(), nullptr, false);
		if (Response->GetResponseCode() != 200 || Out.is_discarded() || !Out.is_object())
		{
			OutError = "GET " + Url + " answered " + std::to_string(Response->GetResponseCode()) + " without a JSON document";
			return false;
		}
		return true;
	}

	std::string TextOf(const nlohmann::json& Object, const char* Key)
	{
		const auto Found = Object.find(Key);
		return Found != Object.end() && Found->is_string() ? Found->get<std::string>() : std::string();
	}

	// A missing key or a value of another type counts as 0, and so does a number written as a
	// fraction, such as 3.0.
	int64 CountOf(const nlohmann::json& Object, const char* Key)
	{
		const auto Found = Object.find(Key);
		return Found != Object.end() && Found->is_number_integer() ? Found->get<int64>() : 0;
	}
}

const nlohmann::json* FArrivedEvent::FindAttribute(const std::string& Name) const
{
	for (const nlohmann::json& Pair : Attributes)
	{
		// Entries that are not pairs are skipped. When a name occurs twice the first one wins. The
		// pointer returned points into Attributes, so it holds only while the event lives and its
		// attributes stay unchanged.
		if (Pair.is_array() && Pair.size() == 2 && Pair[0] == Name)
		{
			return &Pair[1];
		}
	}
	return nullptr;
}

std::string ValueText(const nlohmann::json& Value)
{
	// Without the replace handler, dump throws on a string that is not valid UTF-8; with it the
	// bad bytes become replacement characters.
	return Value.is_string() ? Value.get<std::string>() : Value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

FCollectorClient::FCollectorClient(std::string InBaseUrl)
	: BaseUrl(InBaseUrl.empty() || InBaseUrl.back() != '/' ? InBaseUrl + "/" : InBaseUrl)
{
}

bool FCollectorClient::ReadSessions(const std::set<std::string>& SessionIds, std::vector<FArrivedSession>& Out, std::string& OutError) const
{
	nlohmann::json Document;
	if (!GetJson(BaseUrl + "api/sessions", Document, OutError))
	{
		return false;
	}
	if (Document.is_null() || !Document.contains("sessions") || !Document["sessions"].is_array())
	{
		OutError = "the collector at " + BaseUrl + " has no session list (GET api/sessions)";
		return false;
	}
	// Cleared only once a usable list is there, so a failed call leaves Out as it was.
	Out.clear();
	for (const nlohmann::json& Session : Document["sessions"])
	{
		if (Session.is_object() && IsOneOf(TextOf(Session, "session_id"), SessionIds))
		{
			// The values are matched to FArrivedSession by position, so their order must follow
			// its field declarations.
			Out.push_back({ TextOf(Session, "session_id"), TextOf(Session, "app_id"), TextOf(Session, "app_version"), TextOf(Session, "user_id"),
				CountOf(Session, "events"), CountOf(Session, "requests"), CountOf(Session, "repeats_dropped") });
		}
	}
	return true;
}

bool FCollectorClient::ReadEvents(const std::string& SessionId, std::vector<FArrivedEvent>& Out, std::string& OutError) const
{
	nlohmann::json Document;
	// Encoding keeps characters of the id that have a meaning in URLs from changing the path.
	const std::string Path = "api/sessions/" + FGenericPlatformHttp::UrlEncode(FString::FromUTF8(SessionId.c_str())).ToUTF8();
	if (!GetJson(BaseUrl + Path, Document, OutError))
	{
		return false;
	}
	if (Document.is_null())
	{
		return true;
	}
	const auto Events = Document.find("events");
	if (Events == Document.end() || !Events->is_array())
	{
		OutError = "the collector's answer to GET " + Path + " holds no events";
		return false;
	}
	// Appends without clearing, because Read calls this once per session with the same vector.
	for (const nlohmann::json& Event : *Events)
	{
		const auto Attributes = Event.find("attributes");
		// An event without an attribute array is still added, with an empty name and no
		// attributes, so the number of events stays what the collector reported.
		const bool bPairs = Event.is_object() && Attributes != Event.end() && Attributes->is_array();
		Out.push_back({ SessionId, bPairs ? TextOf(Event, "name") : std::string(), bPairs ? TextOf(Event, "received_utc") : std::string(),
			bPairs ? *Attributes : nlohmann::json::array() });
	}
	return true;
}

bool FCollectorClient::Read(const std::set<std::string>& SessionIds, FArrivals& Out, std::string& OutError) const
{
	Out = FArrivals();
	if (!ReadSessions(SessionIds, Out.Sessions, OutError))
	{
		return false;
	}
	for (const FArrivedSession& Session : Out.Sessions)
	{
		if (!ReadEvents(Session.SessionId, Out.Events, OutError))
		{
			return false;
		}
	}
	return true;
}

bool FCollectorClient::WaitForEvents(int64 Expected, const std::set<std::string>& SessionIds, double TimeoutSeconds) const
{
	const auto End = std::chrono::steady_clock::now() + std::chrono::duration<double>(TimeoutSeconds);
	for (;;)
	{
		std::vector<FArrivedSession> Sessions;
		std::string Error;
		if (!ReadSessions(SessionIds, Sessions, Error))
		{
			return false;
		}
		int64 Arrived = 0;
		for (const FArrivedSession& Session : Sessions)
		{
			Arrived += Session.Events;
		}
		// The deadline is checked after the count, so even a timeout of 0 asks once, and events
		// seen by the last request still count.
		if (Arrived >= Expected || std::chrono::steady_clock::now() >= End)
		{
			return Arrived >= Expected;
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(50));
	}
}
