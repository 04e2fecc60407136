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
#include "CollectorReport.h"
#include "CollectorSettings.h"
#include "CollectorStore.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace httplib
{
	class Server;
	struct Request;
	struct Response;
}

// What happened to the requests so far, counted since Start.
struct FCollectorStats
{
	uint64 Requests = 0;       // requests that reached one of the two protocol paths
	uint64 StoredRequests = 0; // answered 200 and stored
	uint64 StoredEvents = 0;
	uint64 RepeatsDropped = 0; // answered 200 but not stored: its Idempotency-Key was stored before
	uint64 Refused = 0;        // 400: the request broke the protocol
	uint64 InjectedFailures = 0;
	uint64 Dropped = 0;        // closed without an answer on purpose
	uint64 StoreErrors = 0;    // 500: the database did not take the request
	uint64 OverLimit = 0;      // 413 for a large body, 503 for a connection over the limit
};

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

private:
	void Configure(httplib::Server& Server);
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
	std::unique_ptr<httplib::Server> Http;
	std::thread ListenThread;
	std::atomic<bool> bListenEnded = false;
	int32 Port = 0;

	mutable std::mutex StateLock;
	mutable std::condition_variable StateChanged;
	FCollectorStats Stats;
	bool bStopping = false;
};
