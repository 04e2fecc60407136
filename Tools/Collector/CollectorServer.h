// FCollectorServer: the development collector. An HTTP server on 127.0.0.1 that takes uploads in
// both of the module's protocols, checks each request, stores its events in an FCollectorStore
// (one transaction per request) and answers 200; a request that breaks the protocol gets 400 with
// the reason and is logged, and nothing of it is stored. A collector-protocol upload whose
// Idempotency-Key was stored before is a resend: 200, counted, not stored again. Faults can be
// injected on purpose (FCollectorFaultSettings), and the body size and the number of connections
// are bounded.
//
// Threads: the server listens on a thread of its own and serves connections on a fixed pool of
// threads. Start, Stop and the destructor belong to the thread that owns the object; the queries
// may run on any thread at any time, also while requests arrive.
#pragma once

#include "CollectorFaults.h"
#include "CollectorStats.h"
#include "CollectorJson.h"
#include "CollectorReport.h"
#include "CollectorSettings.h"
#include "CollectorStore.h"
#include "HostMutex.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <string>
#include <thread>

class FCollectorHttpServer;

namespace httplib
{
	class Server;
	struct Request;
	struct Response;
}

class FCollectorServer
{
public:
	// Nothing listens before Start.
	explicit FCollectorServer(FCollectorSettings InSettings = FCollectorSettings());
	// Stops the server when it runs.
	~FCollectorServer();
	FCollectorServer(const FCollectorServer&) = delete;
	FCollectorServer& operator=(const FCollectorServer&) = delete;

	// Opens the database and starts listening; returns once connections are accepted. False with
	// the reason (bad settings, database, port in use) and nothing started.
	bool Start(std::string& OutError);
	// Stops accepting, ends delayed answers at once, and blocks until the requests in service are
	// answered and idle kept-alive connections have timed out (KeepAliveSeconds). Does nothing
	// when not running.
	void Stop();
	bool IsRunning() const { return Http != nullptr; }

	// The port listened on (0 before Start), and "http://127.0.0.1:PORT/", the server address
	// that the module is given.
	int32 GetPort() const { return Port; }
	std::string GetBaseUrl() const;

	// The database this server writes into; it stays readable after Stop.
	const FCollectorStore& GetStore() const { return Store; }
	// The events stored per name, and every "SessionSummary" with its attributes, in arrival order.
	std::map<std::string, int64> CountEventsByName() const { return Store.CountEventsByName(); }
	std::vector<FCollectorSessionSummary> GetSessionSummaries() const { return FCollectorReport::ReadSessionSummaries(Store); }
	FCollectorStats GetStats() const;
	// Blocks until the store holds at least Count events; false when Timeout passed first.
	bool WaitForEvents(int64 Count, std::chrono::milliseconds Timeout) const;
	// The report of everything stored (FCollectorReport).
	std::string RenderReport() const;
	// The documents of the endpoints GET /api/sessions and GET /api/sessions/ID (FCollectorJson).
	bool SessionsJson(nlohmann::json& Out, std::string& OutError) const;
	bool SessionJson(const std::string& SessionId, nlohmann::json& Out, std::string& OutError) const;

private:
	void Configure(httplib::Server& Server);
	void ConfigureReading(httplib::Server& Server);
	void CountTimedOut(int32 ClientPort);
	void AnswerSessions(httplib::Response& Response) const;
	void AnswerSession(const std::string& SessionId, httplib::Response& Response) const;
	void LogRequest(const httplib::Request& Request, const httplib::Response& Response) const;
	// Counts one request that was not stored, under StateLock.
	void CountRefusal(const char* Reason) REQUIRES(StateLock);
	void HandleUpload(ECollectorProtocol Protocol, const httplib::Request& Request, httplib::Response& Response);
	void StoreUpload(ECollectorProtocol Protocol, const httplib::Request& Request, httplib::Response& Response);
	void AnswerRepeat(const httplib::Request& Request, httplib::Response& Response, int64 StoredId, size_t EventCount);
	void Answer(httplib::Response& Response, int32 Status, const std::string& Text) const;
	void DescribeError(const httplib::Request& Request, httplib::Response& Response);
	void RefuseOverLimit(const httplib::Request& Request, httplib::Response& Response);
	void AnswerException(const httplib::Request& Request, httplib::Response& Response, std::exception_ptr Exception);
	// Waits for the answer delay, or less when the server stops.
	void DelayAnswer();

	const FCollectorSettings Settings;
	FCollectorStore Store;
	FCollectorFaults Faults;
	std::unique_ptr<FCollectorHttpServer> Http;
	std::thread ListenThread;
	std::atomic<bool> bListenEnded = false;
	int32 Port = 0;

	mutable FMutex StateLock;
	mutable std::condition_variable StateChanged;
	FCollectorStats Stats GUARDED_BY(StateLock);
	bool bStopping GUARDED_BY(StateLock) = false;
};
