#include "DemoScenario.h"

#include "DemoCollector.h"
#include "GameScenario.h"

#include <iostream>

int RunDemoScenario(const FDemoOptions& Options, const FDemoScenario& Scenario)
{
	FDemoCollector Collector;
	std::string Error;
	if (!Collector.Start(Options.ServerUrl, Options.DatabasePath, Error))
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
	if (!Scenario.Play(Collector.GetUrl(), StoreDir, Tally))
	{
		return DemoSetupFailed;
	}

	FDemoReport Report(Tally.GetCounts());
	Collector.FillReport(Report, Tally);
	Collector.Stop();
	Scenario.AddChecks(Report, StoreDir);
	std::cout << "\n" << Report.Render();
	return Report.Passed() ? DemoSucceeded : DemoFailed;
}
