// The collector's reading side: the JSON endpoints, the page, and a log line per request.
#include "CollectorServer.h"

#include "CollectorConnections.h"
#include "CollectorPage.h"
#include "CollectorServerShared.h"
#include "CollectorTable.h"

#include <httplib.h>

namespace
{
	constexpr const char* JsonType = "application/json; charset=utf-8";
	constexpr const char* SessionsPath = "/api/sessions";

	void AnswerJson(httplib::Response& Response, int Status, const nlohmann::json& Document)
	{
		Response.status = Status;
		// The stored data can change between two requests, so clients must not keep an answer.
		Response.set_header("Cache-Control", "no-store");
		Response.set_content(FCollectorJson::Dump(Document), JsonType);
	}

	// The path for a log line: a session's ID stays out of the log, as every identifier does.
	std::string LoggedPath(const std::string& Path)
	{
		// The prefix includes the slash, so "/api/sessions" is logged as it is and
		// "/api/sessions/abc" as "/api/sessions/...". Other paths are cut to 200 bytes, which
		// bounds the log line.
		const std::string Prefix = std::string(SessionsPath) + "/";
		return CellText(Path.rfind(Prefix, 0) == 0 ? Prefix + "..." : Path.substr(0, 200));
	}
}

bool FCollectorServer::SessionsJson(nlohmann::json& Out, std::string& OutError) const
{
	// The refusal reasons come from this server's running statistics, not from Store.
	return FCollectorJson::Sessions(Store, GetStats().RefusedByReason, Out, OutError);
}

bool FCollectorServer::SessionJson(const std::string& SessionId, nlohmann::json& Out, std::string& OutError) const
{
	return FCollectorJson::Session(Store, SessionId, Out, OutError);
}

void FCollectorServer::ConfigureReading(httplib::Server& Server)
{
	Server.Get(SessionsPath, [this](const httplib::Request&, httplib::Response& Response) { AnswerSessions(Response); });
	// The group needs at least one character, so the bare list path stays with the handler above;
	// an ID containing slashes is captured whole.
	Server.Get(std::string(SessionsPath) + "/(.+)", [this](const httplib::Request& Request, httplib::Response& Response) {
		AnswerSession(Request.matches[1].str(), Response);
	});
	for (const FCollectorPageFile& File : GetCollectorPageFiles())
	{
		// The lambda keeps a reference to the list's element, not a copy, so the page files must
		// outlive the server's handlers.
		Server.Get(File.Path, [&File](const httplib::Request&, httplib::Response& Response) {
			Response.set_header("Content-Security-Policy", CollectorPagePolicy);
			Response.set_header("X-Content-Type-Options", "nosniff");
			// Unlike no-store, this lets a browser keep the file but makes it ask again before
			// using it.
			Response.set_header("Cache-Control", "no-cache");
			Response.set_content(File.Body.data(), File.Body.size(), File.ContentType);
		});
	}
}

void FCollectorServer::AnswerSessions(httplib::Response& Response) const
{
	nlohmann::json Document;
	std::string Error;
	if (!SessionsJson(Document, Error))
	{
		HOST_LOG(LogCollector, Error, TEXT("Could not read the sessions: %s"), Error.c_str());
		AnswerJson(Response, 500, {{"error", "the collector database cannot be read: " + Error}});
		return;
	}
	AnswerJson(Response, 200, Document);
}

void FCollectorServer::AnswerSession(const std::string& SessionId, httplib::Response& Response) const
{
	nlohmann::json Document;
	std::string Error;
	if (!SessionJson(SessionId, Document, Error))
	{
		HOST_LOG(LogCollector, Error, TEXT("Could not read a session: %s"), Error.c_str());
		AnswerJson(Response, 500, {{"error", "the collector database cannot be read: " + Error}});
		return;
	}
	// A successful read that leaves the document null means the session is unknown, which keeps
	// 404 apart from the 500 of a failed read.
	if (Document.is_null())
	{
		AnswerJson(Response, 404, {{"error", "no session with this ID was received"}, {"session_id", SessionId}});
		return;
	}
	AnswerJson(Response, 200, Document);
}

void FCollectorServer::LogRequest(const httplib::Request& Request, const httplib::Response& Response) const
{
	// Read and reset even when logging is off: the count belongs to the thread, and a later
	// request on the same thread would otherwise report these events as its own.
	const int64 Events = EventsStoredOnThisThread;
	EventsStoredOnThisThread = 0;
	if (Settings.bLogRequests)
	{
		HOST_LOG(LogCollector, Log, TEXT("%s %s: %lld events stored, status %d"), CellText(Request.method).c_str(), LoggedPath(Request.path).c_str(),
			static_cast<long long>(Events), Response.status);
	}
}

void FCollectorServer::CountTimedOut(int32 ClientPort)
{
	{
		// The lock covers both counters so that they change together, and the inner block releases
		// it before the log line is written.
		const FScopeLock Guard(StateLock);
		++Stats.TimedOut;
		CountRefusal("too slow");
	}
	HOST_LOG(LogCollector, Warning, TEXT("Closed the connection from port %d: its request did not arrive whole within %u ms"), ClientPort,
		Settings.RequestTimeoutMs);
}
