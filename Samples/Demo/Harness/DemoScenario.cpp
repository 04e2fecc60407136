/*
 * Sets up the surroundings of a run in a fixed order, lets the scenario play in them, and turns
 * what it recorded into a report and an exit code. Directory, collector and store are locals of
 * one function that the context only refers to, so nothing may keep the context after that
 * function returns. The scenario fills the tally and the deliveries while it plays; the collector
 * is asked afterwards and only then stopped. A failed setup step returns early, without a report.
 */
#include "DemoScenario.h"

#include "CollectorClient.h"

#include <iostream>
#include <memory>

namespace
{
	// Real seconds the run gives the last uploads to show at the collector.
	constexpr double ArrivalSeconds = 5.0;

	// Returns null on failure, with the reason in OutError. Only an empty path gets a default, and
	// a database path from the options lies outside the directory that the run removes.
	std::unique_ptr<FCollectorProcess> StartCollector(const FDemoOptions& Options, const FRunDirectory& RunDir, std::string& OutError)
	{
		const std::string Program = Options.CollectorPath.empty() ? FDemoChildProcess::SiblingPath("vq-collector") : Options.CollectorPath;
		const std::string Database = Options.DatabasePath.empty() ? RunDir.GetCollectorDatabase() : Options.DatabasePath;
		auto Collector = std::make_unique<FCollectorProcess>(Program, Database, Options.bVerbose);
		if (!Collector->Start(OutError))
		{
			OutError = "cannot start the development collector: " + OutError;
			Collector.reset();
		}
		return Collector;
	}

	// Waits for the events that Tally recorded to arrive and gives the report what did, or why
	// that is not known.
	void FillReport(FDemoReport& Report, const std::string& Url, const FEventTally& Tally)
	{
		const FCollectorClient Client(Url);
		int64 Expected = 0;
		for (const auto& Entry : Tally.GetCounts())
		{
			Expected += Entry.second;
		}
		// The result of the wait is not looked at: Read() below decides what is known, and events
		// that are still absent by then show in the report as missing.
		Client.WaitForEvents(Expected, Tally.GetSessions(), ArrivalSeconds);
		FArrivals Arrivals;
		std::string Error;
		if (!Client.Read(Tally.GetSessions(), Arrivals, Error))
		{
			Report.SetArrivalsUnknown("the collector could not be asked: " + Error);
			return;
		}
		Report.SetArrivals(std::move(Arrivals));
	}
}

FGameSessionSettings FDemoContext::MakeSessionSettings(FSessionWatch& Watch) const
{
	FGameSessionSettings Settings;
	Settings.ServerUrl = Url;
	Settings.StoreDir = StoreDir.GetPathText();
	return Watch.Watch(Settings);
}

FGameSessionSettings MakeChildSessionSettings(const FDemoOptions& Options, FSessionWatch& Watch)
{
	FGameSessionSettings Settings;
	Settings.ServerUrl = Options.ServerUrl;
	Settings.StoreDir = FString::FromUTF8(Options.StoreDir.c_str());
	return Watch.Watch(Settings);
}

FDemoOptions FDemoContext::MakeChildOptions(const FDemoOptions& Options, EDemoRole Role) const
{
	FDemoOptions Child;
	Child.Role = Role;
	// The resolved Url, not Options.ServerUrl, which is empty when this run started the collector;
	// a child with an empty URL would not know where its parent's collector listens.
	Child.ServerUrl = Url;
	Child.StoreDir = StoreDir.GetPath();
	Child.SpoolDir = RunDir.GetSpoolRoot();
	Child.bVerbose = Options.bVerbose;
	Child.bRealTime = Options.bRealTime;
	Child.HostSwitches = Options.HostSwitches;
	return Child;
}

int RunDemoScenario(const FDemoOptions& Options, const FDemoScenario& Scenario)
{
	const bool bOwnCollector = Options.ServerUrl.empty();
	// Before the collector: its database may live in the run's directory.
	FRunDirectory RunDir(bOwnCollector);
	if (!RunDir.IsValid())
	{
		std::cerr << "vq-demo: no private directory for the run's delivery spool\n";
		return DemoSetupFailed;
	}
	// Has to come before Play, which makes the providers. With --server the root is empty and the
	// call changes nothing.
	UseSpoolRoot(RunDir.GetSpoolRoot());
	std::string Error;
	// Declared after RunDir, so on every return the collector object is destroyed before the
	// directory that may hold its database.
	std::unique_ptr<FCollectorProcess> Collector = bOwnCollector ? StartCollector(Options, RunDir, Error) : nullptr;
	if (bOwnCollector && !Collector)
	{
		std::cerr << "vq-demo: " << Error << "\n";
		return DemoSetupFailed;
	}
	FStoreDirectory StoreDir(Options.StoreDir);
	if (!StoreDir.IsValid())
	{
		std::cerr << "vq-demo: no directory for the session property files\n";
		return DemoSetupFailed;
	}
	// back() needs a non-empty string: without a collector object ServerUrl was given, or the
	// function has returned above. A value without a final slash gets one, so both branches of the
	// option yield the same form.
	const std::string Url = Collector ? Collector->GetUrl() : Options.ServerUrl.back() == '/' ? Options.ServerUrl : Options.ServerUrl + "/";
	std::cout << "vq-demo: sending to " << Url << (Collector ? " (vq-collector, started by this demo)" : "") << "\n";

	FEventTally Tally;
	FDemoContext Context{ Collector.get(), Url, StoreDir, RunDir, Tally, {} };
	if (!Scenario.Play(Context))
	{
		return DemoSetupFailed;
	}

	FDemoReport Report(Tally.GetCounts());
	// Needs the collector still running, hence before Stop().
	FillReport(Report, Url, Tally);
	// Its log lines at exit then come before the report, not inside it.
	if (Collector)
	{
		Collector->Stop();
	}
	for (const FProviderDelivery& Delivery : Context.Deliveries)
	{
		Report.AddDelivery(Delivery);
	}
	// Last of the additions, because the checks read the arrivals back from the report.
	Scenario.AddChecks(Report, Context);
	if (!Options.DatabasePath.empty())
	{
		std::cout << "vq-demo: the collector's database stays in " << Options.DatabasePath << "\n";
	}
	std::cout << "\n" << Report.Render();
	return Report.Passed() ? DemoSucceeded : DemoFailed;
}
