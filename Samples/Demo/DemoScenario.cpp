/*
 * Builds a scenario's surroundings as locals, in the order run directory, collector, store
 * directory, and leaves with DemoSetupFailed as soon as one of them or the scenario's Play fails.
 * After that the exit code depends on the report alone, which gathers the tally, the collector's
 * data, the provider counters and the scenario's checks in turn.
 */
#include "DemoScenario.h"

#include "GameScenario.h"

#include <iostream>

FDemoOptions FDemoContext::MakeChildOptions(const FDemoOptions& Options, EDemoRole Role) const
{
	FDemoOptions Child;
	Child.Role = Role;
	// The running collector's URL, not Options.ServerUrl, which is empty when this process hosts
	// the collector.
	Child.ServerUrl = GetUrl();
	Child.StoreDir = StoreDir.GetPath();
	Child.SpoolDir = RunDir.GetSpoolRoot();
	Child.bVerbose = Options.bVerbose;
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
	UseSpoolRoot(RunDir.GetSpoolRoot());
	FDemoCollector Collector;
	std::string Error;
	// The run's own file is used only if this process hosts the collector and the scenario
	// restarts it; otherwise Options.DatabasePath stands.
	const std::string Database = bOwnCollector && Scenario.bRestartsCollector ? RunDir.GetCollectorDatabase() : Options.DatabasePath;
	if (!Collector.Start(Options.ServerUrl, Database, Error))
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
	std::cout << "vq-demo: sending to " << Collector.GetUrl() << (Collector.IsInProcess() ? " (the collector inside this demo)" : "") << "\n";

	FEventTally Tally;
	FDemoContext Context{ Collector, StoreDir, RunDir, Tally, {} };
	if (!Scenario.Play(Context))
	{
		return DemoSetupFailed;
	}

	FDemoReport Report(Tally.GetCounts());
	// Takes what arrived while the collector still runs, hence before Stop.
	Collector.FillReport(Report, Tally);
	Collector.Stop();
	for (const FProviderDelivery& Delivery : Context.Deliveries)
	{
		Report.AddDelivery(Delivery);
	}
	Scenario.AddChecks(Report, Context);
	std::cout << "\n" << Report.Render();
	return Report.Passed() ? DemoSucceeded : DemoFailed;
}
