/*
 * Plays a game through a collector outage, then a second launch in a child process while the
 * collector is back. PlayOutage keeps a fixed order of first launch, collector restart and next
 * launch, and a failed step ends it there. Session ids, delivery counters and spool counts gather
 * in one FOutageOutcome, which the checks read. The child runs RunNextLaunch and reports through
 * its standard output, which PlayNextLaunch reads line by line.
 */
#include "OutageScenario.h"

#include "DeliveryCounters.h"
#include "DemoChildProcess.h"
#include "DemoScenario.h"
#include "GameLoop.h"
#include "Gameplay.h"
#include "ScenarioChecks.h"

#include <iostream>

namespace
{
	constexpr int32 GameFrames = 60 * FGameLoop::FramesPerSecond;
	// The collector goes down in the first round of the match.
	constexpr int32 OutageFrame = 30 * FGameLoop::FramesPerSecond;
	constexpr int32 NextLaunchFrames = 9 * FGameLoop::FramesPerSecond;
	// Real seconds the demo waits for each line of the next launch.
	constexpr double NextLaunchLineSeconds = 60.0;

	// The game that the outage catches: it quits while the collector is down.
	bool PlayFirstLaunch(FDemoContext& Context, FOutageOutcome& Out)
	{
		FGameLoop Loop;
		FSessionWatch Watch(Context.Tally);
		FGameSession Session(Context.MakeSessionSettings(Watch), Loop);
		if (!Session.IsValid())
		{
			std::cerr << "vq-demo: the game session could not be set up (no provider or no property store)\n";
			return false;
		}
		Watch.Started(Session);
		Out.FirstSessionId = Session.GetSessionId().ToUTF8();
		std::cout << "vq-demo: session " << Out.FirstSessionId << " (the first launch)\n";
		FGameplay Gameplay(Session);
		Gameplay.Play(Loop, GameFrames, [&](int32 Frame) {
			if (Frame == OutageFrame)
			{
				// Half of the 60 s game is still to come, so play goes on with no collector to
				// take its events.
				Context.Collector->Stop();
				std::cout << "vq-demo: the collector went down at " << OutageFrame / FGameLoop::FramesPerSecond << " s of game time\n";
			}
		});
		// Finish comes before the outcomes, counters and spool are read, because the session's end
		// adds its summary to them.
		Session.Finish();
		Watch.PrintSummaryOutcomes();
		const FSessionWatch::FOutcomes& Summaries = Watch.GetSummaryOutcomes();
		// Calling back() on an empty list is undefined, so a session that handed over no summary
		// is reported as None.
		Out.FirstSummary = Summaries.empty() ? EAnalyticsSummaryDelivery::None : Summaries.back().second;
		Out.First = Session.GetDeliveryStats();
		Context.Deliveries.push_back({ "first launch", Out.First });
		// Counted before the collector returns and the next launch can empty the spool.
		Out.SpooledPayloads = Context.RunDir.CountWaitingPayloads();
		std::cout << "vq-demo: the first launch quit with " << WaitingEvents(Out.First) << " events in " << Out.SpooledPayloads
				  << " payloads waiting in the delivery spool\n";
		return true;
	}

	// Starts the next launch and takes in what it recorded and its counters.
	bool PlayNextLaunch(const FDemoOptions& Options, FDemoContext& Context, FOutageOutcome& Out)
	{
		FDemoChildProcess Next(MakeChildArguments(Context.MakeChildOptions(Options, EDemoRole::NextLaunch)));
		FEventTally NextTally;
		bool bCounted = false;
		std::string Line;
		// Each line is offered to the tally first, then to the counter reader; what neither
		// accepts is echoed. The time limit applies to each line, not to the whole launch.
		while (Next.ReadLine(Line, NextLaunchLineSeconds))
		{
			if (NextTally.ReadLine(Line))
			{
				continue;
			}
			const bool bDeliveryLine = ReadDeliveryLine(Line, Out.Next);
			bCounted |= bDeliveryLine;
			if (!bDeliveryLine)
			{
				// The next launch's own lines, such as what became of its summary.
				std::cout << Line << "\n";
			}
		}
		int Result = 0;
		// Exit code 0 is not enough: the counters must have arrived and the tally must name
		// exactly one session, which also makes the begin() below valid.
		if (!Next.Wait(10.0, Result) || Result != 0 || !bCounted || NextTally.GetSessions().size() != 1)
		{
			std::cerr << "vq-demo: the next launch ended with " << Result << " before it said what it did\n";
			return false;
		}
		Out.NextSessionId = *NextTally.GetSessions().begin();
		// Merged only after the checks above, so a launch that failed adds nothing to the run's
		// totals.
		Context.Tally.Merge(NextTally);
		Context.Deliveries.push_back({ "next launch", Out.Next });
		Out.LeftPayloads = Context.RunDir.CountWaitingPayloads();
		std::cout << "vq-demo: the next launch (process " << Next.GetPid() << ", session " << Out.NextSessionId << ") quit\n";
		return true;
	}

	bool PlayOutage(const FDemoOptions& Options, FDemoContext& Context, FOutageOutcome& Out)
	{
		if (!PlayFirstLaunch(Context, Out))
		{
			return false;
		}
		std::string Error;
		if (!Context.Collector->Restart(Error))
		{
			std::cerr << "vq-demo: " << Error << "\n";
			return false;
		}
		std::cout << "vq-demo: the collector is back on " << Context.Url << " with the same database\n";
		return PlayNextLaunch(Options, Context, Out);
	}
}

int RunOutageScenario(const FDemoOptions& Options)
{
	FOutageOutcome Outcome;
	// Both callbacks hold Outcome by reference: the play fills it and the checks read it.
	return RunDemoScenario(Options, {
		[&](FDemoContext& Context) { return PlayOutage(Options, Context, Outcome); },
		[&](FDemoReport& Report, const FDemoContext&) { AddOutageChecks(Report, Outcome); },
	});
}

int RunNextLaunch(const FDemoOptions& Options)
{
	FEventTally Tally;
	FSessionWatch Watch(Tally);
	FGameLoop Loop;
	FGameSession Session(MakeChildSessionSettings(Options, Watch), Loop);
	if (!Session.IsValid())
	{
		std::cerr << "vq-demo next launch: the game session could not be set up\n";
		return DemoSetupFailed;
	}
	Watch.Started(Session);
	FGameplay Gameplay(Session);
	Gameplay.Play(Loop, NextLaunchFrames);
	Session.Finish();
	Watch.PrintSummaryOutcomes();
	// The parent process parses these lines, so they go to standard output, while the set-up error
	// goes to standard error.
	std::cout << Tally.ToLines() << MakeDeliveryLine(Session.GetDeliveryStats()) << std::endl;
	return DemoSucceeded;
}
