// The simulation's collector: an HTTP server on 127.0.0.1, inside the simulator, that answers the
// module's payload uploads and notes each arrival (its time, its answer, the spooled events it
// carried). Down, nothing listens on its port, so connections are refused; up, it answers 200, or,
// throttled, answers at most Budget requests per 100 ms window with 200 and the others with 429
// and "Retry-After". A payload is counted once by its Idempotency-Key, as a real collector keeps it.
// A request is backlog when it carries spooled ("Herd.Seeded") events or when its oldest event is
// older than a fresh payload can be (it waited in a spool while the collector was down or busy).
//
// Threads: Up, Down, Reset and the destructor belong to the simulator's main thread; requests are
// answered on the server's pool of threads; the queries may run on any thread.
#pragma once

#include "HostMutex.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace httplib
{
	class Server;
	struct Request;
	struct Response;
}

struct FHerdArrival
{
	// Seconds since the epoch that Reset set.
	double Seconds = 0.0;
	int Status = 200;
	// "Herd.Seeded" events in the request: what a child's spool held before the herd.
	int32_t SeededEvents = 0;
	bool bBacklog = false;
};

class FHerdCollector
{
public:
	// Picks a free port; the collector starts down.
	FHerdCollector();
	~FHerdCollector();
	FHerdCollector(const FHerdCollector&) = delete;
	FHerdCollector& operator=(const FHerdCollector&) = delete;

	int GetPort() const { return Port; }
	// "http://127.0.0.1:PORT/".
	std::string GetUrl() const;

	// Starts listening on the port. Budget 0 answers every request with 200. False with the reason
	// when the port cannot be bound.
	bool Up(int32_t Budget, int32_t RetryAfterSeconds, std::string& OutError);
	// Stops listening and closes every connection; nothing for a collector already down.
	void Down();

	// Forgets every arrival and key; later arrivals are timed from Epoch, and a payload whose
	// oldest event is older than StaleSeconds counts as backlog.
	void Reset(std::chrono::steady_clock::time_point Epoch, double StaleSeconds);
	std::vector<FHerdArrival> GetArrivals() const;
	// Spooled events answered 200, each payload counted once.
	int64_t GetSeededEventsStored() const;
	// When the last backlog request arrived (any answer), and when the last one got 200; negative
	// before any did.
	double GetLastBacklogArrival() const;
	double GetLastBacklogAccepted() const;

private:
	void Handle(const httplib::Request& Request, httplib::Response& Response);

	int Port = 0;
	std::unique_ptr<httplib::Server> Server;
	std::thread ListenThread;

	mutable FMutex Lock;
	std::chrono::steady_clock::time_point Epoch GUARDED_BY(Lock);
	double StaleSeconds GUARDED_BY(Lock) = 0.0;
	double LastBacklogArrival GUARDED_BY(Lock) = -1.0;
	double LastBacklogAccepted GUARDED_BY(Lock) = -1.0;
	int32_t Budget GUARDED_BY(Lock) = 0;
	int32_t RetryAfterSeconds GUARDED_BY(Lock) = 0;
	std::map<int64_t, int32_t> AdmittedPerWindow GUARDED_BY(Lock);
	std::set<std::string> Keys GUARDED_BY(Lock);
	std::vector<FHerdArrival> Arrivals GUARDED_BY(Lock);
	int64_t SeededStored GUARDED_BY(Lock) = 0;
};
