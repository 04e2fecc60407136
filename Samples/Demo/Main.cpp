// vq-demo: a sample game that records its analytics through the AnalyticsVQ module and checks
// that everything it recorded reached a development collector (see DemoOptions.h for the
// arguments). Like any host program it sets the process command line, loads the module through
// the module manager and drives the core ticker from its game loop. The game is GameSession,
// Gameplay, GameLoop and EngineThread; Harness/ holds what only sets up and checks the run.
#include "AnalyticsSessionSummaryManager.h"
#include "AnalyticsVQ.h"
#include "CrashScenario.h"
#include "DemoOptions.h"
#include "DemoScenario.h"
#include "GameLoop.h"
#include "GameScenario.h"
#include "OutageScenario.h"
#include "RunDirectory.h"
#include "SubsidiaryProcess.h"

#include <csignal>
#include <iostream>

namespace
{
	// The module's routine lines (provider set-up, sessions) are for --verbose; warnings and
	// errors always show.
	void SetLogVerbosity(bool bVerbose)
	{
		const ELogVerbosity::Type Verbosity = bVerbose ? ELogVerbosity::Log : ELogVerbosity::Warning;
		LogAnalytics.SetVerbosity(Verbosity);
		LogAnalyticsSessionSummary.SetVerbosity(Verbosity);
		LogAnalyticsSessionSummarySender.SetVerbosity(Verbosity);
	}

	int Run(const FDemoOptions& Options)
	{
		switch (Options.Role)
		{
		case EDemoRole::Game: return RunGameScenario(Options);
		case EDemoRole::Crash: return RunCrashScenario(Options);
		case EDemoRole::Outage: return RunOutageScenario(Options);
		case EDemoRole::Subsidiary: return RunSubsidiaryProcess(Options);
		case EDemoRole::CrashedGame: return RunCrashedGame(Options);
		case EDemoRole::NextLaunch: return RunNextLaunch(Options);
		case EDemoRole::Help: break;
		}
		std::cout << GetDemoUsage();
		return DemoSucceeded;
	}
}

int main(int ArgCount, char** Args)
{
	FDemoOptions Options;
	std::string Error;
	if (!ParseDemoOptions(std::vector<std::string>(Args + 1, Args + ArgCount), Options, Error))
	{
		std::cerr << "vq-demo: " << Error << "\n\n" << GetDemoUsage();
		return DemoUsageError;
	}
	if (Options.Role == EDemoRole::Help)
	{
		return Run(Options);
	}
	// A child process's pipe may close before the demo stops writing to it.
	std::signal(SIGPIPE, SIG_IGN);

	FCommandLine::Set(*MakeHostCommandLine(Options.HostSwitches));
	FApp::SetBuildVersion(TEXT("1.4.0"));
	SetLogVerbosity(Options.bVerbose);
	FGameLoop::SetPaced(Options.bRealTime);
	FModuleManager::LoadModuleChecked<FAnalyticsVQ>(TEXT("AnalyticsVQ"));
	// A child process spools where its parent's run does.
	UseSpoolRoot(Options.SpoolDir);
	return Run(Options);
}
