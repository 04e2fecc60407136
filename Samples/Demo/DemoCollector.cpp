/*
 * Gives the demo a collector to send to and reads back what reached it. Start picks either a
 * server inside the process or an outside URL, and points ReadStore at the store to read: the
 * server's own, an opened database file, or none. The waiting, reading and reporting calls go
 * through that pointer, so it must change whenever the store's owner does.
 */
#include "DemoCollector.h"

#include "HostCore.h"

#include <chrono>
#include <thread>

namespace
{
	// Compares as FString, which ignores case, so "{AB-1}" matches "{ab-1}"; a lookup in the
	// std::set itself would not.
	bool IsSessionOf(const std::string& SessionId, const std::set<std::string>& Sessions)
	{
		const FString Id = FString::FromUTF8(SessionId.c_str());
		for (const std::string& Session : Sessions)
		{
			if (Id == FString::FromUTF8(Session.c_str()))
			{
				return true;
			}
		}
		return false;
	}
}

FDemoCollector::~FDemoCollector()
{
	Stop();
}

bool FDemoCollector::Start(const std::string& ServerUrl, const std::string& DatabasePath, std::string& OutError)
{
	if (!ServerUrl.empty())
	{
		Url = ServerUrl.back() == '/' ? ServerUrl : ServerUrl + "/";
		if (DatabasePath.empty())
		{
			// Still a success: events can be sent, but ReadStore stays null and FillReport
			// declares the arrivals unknown.
			return true;
		}
		ExternalStore = std::make_unique<FCollectorStore>();
		if (!ExternalStore->Open(DatabasePath, true, OutError))
		{
			OutError = "cannot read the collector database " + DatabasePath + ": " + OutError;
			return false;
		}
		ReadStore = ExternalStore.get();
		return true;
	}
	// A free port on 127.0.0.1, and a database in memory unless a file is named.
	FCollectorSettings Settings;
	if (!DatabasePath.empty())
	{
		Settings.DatabasePath = DatabasePath;
		// Remembered only for a file, because Restart could not bring back the events of a
		// database in memory.
		InProcessDatabase = DatabasePath;
	}
	Server = std::make_unique<FCollectorServer>(Settings);
	if (!Server->Start(OutError))
	{
		OutError = "cannot start the development collector: " + OutError;
		return false;
	}
	Url = Server->GetBaseUrl();
	ReadStore = &Server->GetStore();
	return true;
}

bool FDemoCollector::Restart(std::string& OutError)
{
	if (!Server || InProcessDatabase.empty())
	{
		OutError = "only the collector inside the demo, with a database file, can be restarted";
		return false;
	}
	FCollectorSettings Settings;
	Settings.Port = Server->GetPort();
	Settings.DatabasePath = InProcessDatabase;
	// Points into the server destroyed on the next line. If the new server fails to start it stays
	// null, and reads then fail with a reason.
	ReadStore = nullptr;
	// The old server goes before the new one is made, so that its port is free to be taken again.
	Server.reset();
	Server = std::make_unique<FCollectorServer>(Settings);
	if (!Server->Start(OutError))
	{
		OutError = "cannot start the development collector again: " + OutError;
		return false;
	}
	ReadStore = &Server->GetStore();
	return true;
}

bool FDemoCollector::WaitForArrivals(int64 Expected, const std::set<std::string>& Sessions, double TimeoutSeconds) const
{
	const auto End = std::chrono::steady_clock::now() + std::chrono::duration<double>(TimeoutSeconds);
	for (;;)
	{
		// Reads before looking at the clock, so even a timeout of 0 gets one try.
		std::vector<FStoredEvent> Events;
		std::string Error;
		if (!ReadArrivals(Sessions, Events, Error))
		{
			return false;
		}
		if (int64(Events.size()) >= Expected)
		{
			return true;
		}
		if (std::chrono::steady_clock::now() >= End)
		{
			return false;
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
	}
}

bool FDemoCollector::ReadArrivals(const std::set<std::string>& Sessions, std::vector<FStoredEvent>& OutEvents, std::string& OutError) const
{
	OutEvents.clear();
	if (!ReadStore)
	{
		OutError = "this collector's database is not known (give --db FILE)";
		return false;
	}
	std::vector<FStoredEvent> All;
	if (!ReadStore->ReadEvents(All, OutError))
	{
		return false;
	}
	for (FStoredEvent& Event : All)
	{
		if (IsSessionOf(Event.SessionId, Sessions))
		{
			OutEvents.push_back(std::move(Event));
		}
	}
	return true;
}

void FDemoCollector::FillReport(FDemoReport& Report, const FEventTally& Tally) const
{
	if (!CanReadArrivals())
	{
		Report.SetArrivalsUnknown("sent to " + Url + "; to compare, start vq-collector with --db FILE and give --db FILE here too");
		return;
	}
	int64 Expected = 0;
	for (const auto& Entry : Tally.GetCounts())
	{
		Expected += Entry.second;
	}
	const std::set<std::string> Sessions = Tally.GetSessions();
	// The result is not needed: events still absent after 5 s show up as missing in the report.
	WaitForArrivals(Expected, Sessions, 5.0);
	std::vector<FStoredEvent> Events;
	std::string Error;
	if (!ReadArrivals(Sessions, Events, Error))
	{
		Report.SetArrivalsUnknown("the collector database cannot be read: " + Error);
		return;
	}
	Report.SetArrivals(std::move(Events));
	Report.SetRepeats(ReadStore->CountRepeats());
}

// Keeps the server object, because ReadStore points into it and Restart asks it for the port.
void FDemoCollector::Stop()
{
	if (Server)
	{
		Server->Stop();
	}
}
