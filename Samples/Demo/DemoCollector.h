// Where the demo's events go and where it reads back what arrived: by default a development
// collector started inside the demo on a free loopback port with an in-memory database (or a file,
// for a scenario that restarts it); with --server, another collector, whose database file (--db)
// is read when given.
//
// Threads: made, started and stopped on the demo's main thread; the in-process server serves on
// threads of its own meanwhile. WaitForArrivals blocks, at most its timeout.
#pragma once

#include "CollectorServer.h"
#include "CollectorStore.h"
#include "DemoReport.h"
#include "EventTally.h"

#include <memory>
#include <set>
#include <string>
#include <vector>

class FDemoCollector
{
public:
	FDemoCollector() = default;
	~FDemoCollector();
	FDemoCollector(const FDemoCollector&) = delete;
	FDemoCollector& operator=(const FDemoCollector&) = delete;

	// Empty ServerUrl: starts the in-process collector, storing into DatabasePath when it is not
	// empty (else in memory). Otherwise uses ServerUrl, and opens DatabasePath read-only when it is
	// not empty. False with the reason when that fails.
	bool Start(const std::string& ServerUrl, const std::string& DatabasePath, std::string& OutError);
	// Starts the in-process collector again after Stop, on the same port and database file. False
	// with the reason for another collector, one in memory, or a port taken meanwhile.
	bool Restart(std::string& OutError);

	// The base URL that providers are given.
	const std::string& GetUrl() const { return Url; }
	// True when what arrived can be read back (in-process, or with a database file).
	bool CanReadArrivals() const { return ReadStore != nullptr; }
	bool IsInProcess() const { return Server != nullptr; }

	// Waits until at least Expected events of the given sessions arrived, polling the database;
	// false when Timeout seconds passed first or nothing can be read.
	bool WaitForArrivals(int64 Expected, const std::set<std::string>& Sessions, double TimeoutSeconds) const;
	// Every event of the given sessions (session ids compared without regard to case), in
	// arrival order; false with the reason when the database cannot be read.
	bool ReadArrivals(const std::set<std::string>& Sessions, std::vector<FStoredEvent>& OutEvents, std::string& OutError) const;

	// Waits for the events that Tally recorded to arrive (up to 5 s) and gives the report what
	// did, or why that is not known, and how many repeats the collector dropped.
	void FillReport(FDemoReport& Report, const FEventTally& Tally) const;

	// Stops the in-process collector (its database stays readable); nothing for another one.
	void Stop();

private:
	std::unique_ptr<FCollectorServer> Server;
	std::unique_ptr<FCollectorStore> ExternalStore;
	const FCollectorStore* ReadStore = nullptr;
	std::string Url;
	std::string InProcessDatabase;
};
