#include "OutageScenario.h"

#include "DeliveryCounters.h"
#include "DemoChildProcess.h"
#include "DemoScenario.h"
#include "GameLoop.h"
#include "GameScenario.h"
#include "Gameplay.h"

#include <iostream>

namespace
{
	constexpr int32 GameFrames = 60 * FGameLoop::FramesPerSecond;
	// The collector goes down in the first round of the match.
	constexpr int32 OutageFrame = 30 * FGameLoop::FramesPerSecond;
	constexpr int32 NextLaunchFrames = 9 * FGameLoop::FramesPerSecond;
	// Real seconds the demo waits for each line of the next launch.
	constexpr double NextLaunchLineSeconds = 60.0;

	struct FOutageOutcome
	{
		std::string FirstSessionId;
		FAnalyticsDeliveryStats First;
		EAnalyticsSummaryDelivery FirstSummary = EAnalyticsSummaryDelivery::None;
		int32 SpooledPayloads = 0;
		std::string NextSessionId;
		FAnalyticsDeliveryStats Next;
		int32 LeftPayloads = -1;
	};

	// The game that the outage catches: it quits while the collector is down.
	bool PlayFirstLaunch(FDemoContext& Context, FOutageOutcome& Out)
	{
		FGameLoop Loop;
		FGameSession Session({ Context.GetUrl(), Context.StoreDir.GetPathText() }, Context.Tally, Loop);
		if (!Session.IsValid())
		{
			std::cerr << "vq-demo: the game session could not be set up (no provider or no property store)\n";
			return false;
		}
		Out.FirstSessionId = Session.GetSessionId().ToUTF8();
		std::cout << "vq-demo: session " << Out.FirstSessionId << " (the first launch)\n";
		FGameplay Gameplay(Session);
		Gameplay.Play(Loop, GameFrames, [&](int32 Frame) {
			if (Frame == OutageFrame)
			{
				Context.Collector.Stop();
				std::cout << "vq-demo: the collector went down at " << OutageFrame / FGameLoop::FramesPerSecond << " s of game time\n";
			}
		});
		Session.Finish();
		Session.PrintSummaryOutcomes();
		const FTallyingSummarySender::FOutcomes Summaries = Session.GetSummaryOutcomes();
		Out.FirstSummary = Summaries.empty() ? EAnalyticsSummaryDelivery::None : Summaries.back().second;
		Out.First = Session.GetDeliveryStats();
		Context.Deliveries.push_back({ "first launch", Out.First });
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
		if (!Next.Wait(10.0, Result) || Result != 0 || !bCounted || NextTally.GetSessions().size() != 1)
		{
			std::cerr << "vq-demo: the next launch ended with " << Result << " before it said what it did\n";
			return false;
		}
		Out.NextSessionId = *NextTally.GetSessions().begin();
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
		if (!Context.Collector.Restart(Error))
		{
			std::cerr << "vq-demo: " << Error << "\n";
			return false;
		}
		std::cout << "vq-demo: the collector is back on " << Context.GetUrl() << " with the same database\n";
		return PlayNextLaunch(Options, Context, Out);
	}

	void AddChecks(FDemoReport& Report, const FOutageOutcome& Out)
	{
		const uint64 Waiting = WaitingEvents(Out.First);
		Report.AddCheck("the first launch's requests failed while the collector was down (" + std::to_string(Out.First.FailedRequests) + ")",
			Out.First.FailedRequests > 0);
		Report.AddCheck("it quit with " + std::to_string(Waiting) + " events in " + std::to_string(Out.SpooledPayloads) + " payloads in the spool",
			Waiting > 0 && Out.SpooledPayloads > 0);
		Report.AddCheck("its session summary was kept for a later resend: " + LexToString(Out.FirstSummary),
			Out.FirstSummary == EAnalyticsSummaryDelivery::Spooled);
		Report.AddCheck("the next launch resent them: " + std::to_string(Out.Next.ResentEvents) + " events in "
				+ std::to_string(Out.Next.RetriedRequests) + " requests",
			Out.Next.ResentEvents >= Waiting && Out.Next.RetriedRequests >= uint64(Out.SpooledPayloads));
		const uint64 Dropped = Out.First.DroppedEvents + Out.Next.DroppedEvents;
		Report.AddCheck("no event was dropped (" + std::to_string(Dropped) + ")", Dropped == 0);
		Report.AddCheck("the spool is empty at the end (" + std::to_string(Out.LeftPayloads) + " payloads left)", Out.LeftPayloads == 0);
		if (!Report.HasArrivals())
		{
			return;
		}
		const std::map<std::string, int64> Surplus = Report.GetSurplus();
		Report.AddCheck("no event arrived twice (" + std::to_string(Surplus.size()) + " names received more often than recorded)", Surplus.empty());
		const FStoredEvent* First = Report.FindSummary(Out.FirstSessionId);
		const std::string Delayed = First ? FDemoReport::AttributeText(*First, "DelayedSend") : std::string("(none arrived)");
		Report.AddCheck("the first launch's summary arrived, resent by the next launch: DelayedSend = " + Delayed, Delayed == "false");
		Report.AddCheck("the next launch's own summary arrived", Report.FindSummary(Out.NextSessionId) != nullptr);
	}
}

int RunOutageScenario(const FDemoOptions& Options)
{
	FOutageOutcome Outcome;
	FDemoScenario Scenario{
		[&](FDemoContext& Context) { return PlayOutage(Options, Context, Outcome); },
		[&](FDemoReport& Report, const FDemoContext&) { AddChecks(Report, Outcome); },
	};
	Scenario.bRestartsCollector = true;
	return RunDemoScenario(Options, Scenario);
}

int RunNextLaunch(const FDemoOptions& Options)
{
	FEventTally Tally;
	FGameLoop Loop;
	FGameSession Session({ Options.ServerUrl, FString::FromUTF8(Options.StoreDir.c_str()) }, Tally, Loop);
	if (!Session.IsValid())
	{
		std::cerr << "vq-demo next launch: the game session could not be set up\n";
		return DemoSetupFailed;
	}
	FGameplay Gameplay(Session);
	Gameplay.Play(Loop, NextLaunchFrames);
	Session.Finish();
	Session.PrintSummaryOutcomes();
	std::cout << Tally.ToLines() << MakeDeliveryLine(Session.GetDeliveryStats()) << std::endl;
	return DemoSucceeded;
}
