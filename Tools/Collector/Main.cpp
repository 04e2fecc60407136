// vq-collector: the development collector as a program. Serves until SIGINT or SIGTERM, or prints
// the report of a database it filled (see CollectorCommandLine.h for the arguments).
#include "CollectorCommandLine.h"
#include "CollectorServer.h"

#include <csignal>
#include <cstdio>
#include <iostream>
#include <pthread.h>

namespace
{
	int Serve(const FCollectorSettings& Settings)
	{
		// Blocked before any thread starts, so every server thread inherits the mask and the
		// signals reach only sigwait below.
		sigset_t StopSignals;
		sigemptyset(&StopSignals);
		sigaddset(&StopSignals, SIGINT);
		sigaddset(&StopSignals, SIGTERM);
		pthread_sigmask(SIG_BLOCK, &StopSignals, nullptr);
		std::signal(SIGPIPE, SIG_IGN);

		FCollectorServer Server(Settings);
		std::string Error;
		if (!Server.Start(Error))
		{
			std::cerr << "vq-collector: " << Error << "\n";
			return 1;
		}
		std::cout << "listening on http://127.0.0.1:" << Server.GetPort() << std::endl;

		int Signal = 0;
		sigwait(&StopSignals, &Signal);
		Server.Stop();
		const FCollectorStats Stats = Server.GetStats();
		std::cout << "stopped: " << Stats.Requests << " requests, " << Stats.StoredEvents << " events stored, " << Stats.RepeatsDropped
				  << " repeats dropped, " << Stats.Refused << " refused, "
				  << Stats.InjectedFailures << " failed and " << Stats.Dropped << " dropped on purpose" << std::endl;
		return 0;
	}
}

int main(int ArgCount, char** Args)
{
	FCollectorCommandLine CommandLine;
	std::string Error;
	if (!ParseCollectorCommandLine(std::vector<std::string>(Args + 1, Args + ArgCount), CommandLine, Error))
	{
		std::cerr << "vq-collector: " << Error << "\n\n" << GetCollectorUsage();
		return 2;
	}
	switch (CommandLine.Command)
	{
	case ECollectorCommand::Help:
		std::cout << GetCollectorUsage();
		return 0;
	case ECollectorCommand::Report:
		return RunCollectorReport(CommandLine.Settings.DatabasePath, std::cout, std::cerr, CommandLine.ReportFormat, CommandLine.HtmlPath);
	case ECollectorCommand::Serve:
		break;
	}
	return Serve(CommandLine.Settings);
}
