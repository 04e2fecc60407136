// vq-herd-sim: shows on loopback what many game processes do when the collector they could not
// reach comes back: at least 100 child processes, each a provider with payloads in a delivery
// spool of its own, resend them to a collector inside this program that was down and is then up,
// once answering everything and once throttling with 429 and Retry-After. It prints the request
// rate per 100 ms window while the backlog drains against the steady rate afterwards (see
// HerdOptions.h for the arguments). Run by hand; it takes a few minutes.
#include "HerdChild.h"
#include "HerdCollector.h"
#include "HerdOptions.h"
#include "HerdReport.h"
#include "HerdScenario.h"

#include <csignal>
#include <iostream>

namespace
{
	int Simulate(const FHerdOptions& Options)
	{
		FHerdCollector Collector;
		if (Collector.GetPort() == 0)
		{
			std::cerr << "vq-herd-sim: no free port on 127.0.0.1\n";
			return 1;
		}
		const std::pair<std::string, int32_t> Scenarios[] = {
			{ "Scenario 1: down, then up and answering every request", 0 },
			{ "Scenario 2: down, then up and throttling with 429 and Retry-After", Options.Budget },
		};
		std::vector<FHerdRun> Runs;
		std::vector<FHerdFigures> Figures;
		for (const auto& [Name, Budget] : Scenarios)
		{
			Runs.push_back(RunHerdScenario(Options, Collector, Name, Budget));
			Figures.push_back(ComputeHerdFigures(Runs.back()));
			std::cout << RenderHerdRun(Options, Runs.back(), Figures.back()) << std::flush;
		}
		std::cout << RenderHerdComparison(Runs, Figures);
		return 0;
	}
}

int main(int ArgCount, char** Args)
{
	FHerdOptions Options;
	std::string Error;
	if (!ParseHerdOptions(std::vector<std::string>(Args + 1, Args + ArgCount), Options, Error))
	{
		std::cerr << "vq-herd-sim: " << Error << "\n\n" << GetHerdUsage();
		return 2;
	}
	std::signal(SIGPIPE, SIG_IGN);
	switch (Options.Role)
	{
	case EHerdRole::Help: std::cout << GetHerdUsage(); return 0;
	case EHerdRole::SeedChild: return RunSeedChild(Options);
	case EHerdRole::HerdChild: return RunHerdChild(Options);
	case EHerdRole::Simulator: break;
	}
	return Simulate(Options);
}
