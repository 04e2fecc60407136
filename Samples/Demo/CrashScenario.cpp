#include "CrashScenario.h"

#include "DeliveryCounters.h"
#include "DemoChildProcess.h"
#include "DemoScenario.h"
#include "GameLoop.h"
#include "GameScenario.h"
#include "Gameplay.h"
#include "StoreDirectory.h"

#include <chrono>
#include <iostream>
#include <thread>

namespace
{
	// The crashed game is killed in the first round of its match.
	constexpr int32 CrashFrame = 15 * FGameLoop::FramesPerSecond;
	// The next launch quits during the warm-up.
	constexpr int32 NextLaunchFrames = 9 * FGameLoop::FramesPerSecond;
	constexpr double ChildLifetimeSeconds = 120.0;
	constexpr const char* ReadyLine = "ready";

	struct FCrashOutcome
	{
		std::string CrashedSessionId;
		bool bKilled = false;
		int32 AgedFiles = 0;
		std::string NextSessionId;
		bool bNextOwnsOrphans = false;
	};

	// Starts the game that crashes, takes in what it recorded, and kills it once it is ready.
	bool CrashGame(const FDemoOptions& Options, FDemoContext& Context, FCrashOutcome& Out)
	{
		FDemoChildProcess Game(MakeChildArguments(Context.MakeChildOptions(Options, EDemoRole::CrashedGame)));
		FEventTally GameTally;
		FAnalyticsDeliveryStats GameDelivery;
		std::string Line;
		while (Game.ReadLine(Line, 60.0) && Line != ReadyLine)
		{
			if (!GameTally.ReadLine(Line))
			{
				ReadDeliveryLine(Line, GameDelivery);
			}
		}
		if (Line != ReadyLine || GameTally.GetSessions().size() != 1)
		{
			std::cerr << "vq-demo: the game to crash did not get ready\n";
			return false;
		}
		Out.CrashedSessionId = *GameTally.GetSessions().begin();
		Context.Tally.Merge(GameTally);
		Context.Deliveries.push_back({ "crashed game", GameDelivery });
		int Result = 0;
		Out.bKilled = Game.Kill(SIGKILL) && Game.Wait(10.0, Result) && Result == -SIGKILL;
		std::cout << "vq-demo: killed the game (process " << Game.GetPid() << ", session " << Out.CrashedSessionId << ") with SIGKILL mid-match\n";
		return true;
	}

	void PlayNextLaunch(FDemoContext& Context, FCrashOutcome& Out)
	{
		FGameLoop Loop;
		FGameSession Session({ Context.GetUrl(), Context.StoreDir.GetPathText() }, Context.Tally, Loop);
		if (!Session.IsValid())
		{
			return;
		}
		Out.NextSessionId = Session.GetSessionId().ToUTF8();
		Out.bNextOwnsOrphans = Session.GetSummaryManager().IsOrphanGroupsOwner();
		std::cout << "vq-demo: the next launch (session " << Out.NextSessionId << ") "
				  << (Out.bNextOwnsOrphans ? "owns the orphan groups" : "does not own the orphan groups") << "\n";
		FGameplay Gameplay(Session);
		Gameplay.Play(Loop, NextLaunchFrames);
		Session.Finish();
		Session.PrintSummaryOutcomes();
		Context.Deliveries.push_back({ "next launch", Session.GetDeliveryStats() });
	}

	// The crashed game, the aging of its files and the next launch.
	bool PlayCrashAndNextLaunch(const FDemoOptions& Options, FDemoContext& Context, FCrashOutcome& Out)
	{
		if (!CrashGame(Options, Context, Out))
		{
			return false;
		}
		Out.AgedFiles = Context.StoreDir.AgeSessionFiles(FTimespan::FromHours(2.0));
		std::cout << "vq-demo: moved the modification time of the dead session's files (" << Out.AgedFiles << ") two hours back\n";
		PlayNextLaunch(Context, Out);
		if (Out.NextSessionId.empty())
		{
			std::cerr << "vq-demo: the next launch could not be set up (no provider or no property store)\n";
			return false;
		}
		return true;
	}

	void AddChecks(FDemoReport& Report, const FCrashOutcome& Outcome, const FStoreDirectory& StoreDir)
	{
		Report.AddCheck("the game was killed with SIGKILL mid-session", Outcome.bKilled);
		Report.AddCheck("its session files were aged past the hour of quiet (" + std::to_string(Outcome.AgedFiles) + " files)", Outcome.AgedFiles > 0);
		Report.AddCheck("the next launch, of the same process name, owns the orphan groups", Outcome.bNextOwnsOrphans);
		if (!Report.HasArrivals())
		{
			return;
		}
		const FStoredEvent* Crashed = Report.FindSummary(Outcome.CrashedSessionId);
		Report.AddCheck("the crashed session's summary arrived", Crashed != nullptr);
		if (Crashed)
		{
			const std::string Delayed = FDemoReport::AttributeText(*Crashed, "DelayedSend");
			const std::string Shutdown = FDemoReport::AttributeText(*Crashed, "ShutdownType");
			Report.AddCheck("it was sent late, by the next launch: DelayedSend = " + Delayed, Delayed == "true");
			Report.AddCheck("it says the game never shut down: ShutdownType = " + Shutdown, Shutdown == "AbnormalShutdown");
		}
		const FStoredEvent* Next = Report.FindSummary(Outcome.NextSessionId);
		const std::string NextDelayed = Next ? FDemoReport::AttributeText(*Next, "DelayedSend") : std::string("(none arrived)");
		Report.AddCheck("the next launch's own summary arrived at its end: DelayedSend = " + NextDelayed, NextDelayed == "false");
		const int32 Left = StoreDir.CountSessionFiles();
		Report.AddCheck("the summarised session files were deleted (" + std::to_string(Left) + " left)", Left == 0);
	}
}

int RunCrashScenario(const FDemoOptions& Options)
{
	FCrashOutcome Outcome;
	return RunDemoScenario(Options, {
		[&](FDemoContext& Context) { return PlayCrashAndNextLaunch(Options, Context, Outcome); },
		[&](FDemoReport& Report, const FDemoContext& Context) { AddChecks(Report, Outcome, Context.StoreDir); },
	});
}

int RunCrashedGame(const FDemoOptions& Options)
{
	FEventTally Tally;
	FGameLoop Loop;
	FGameSession Session({ Options.ServerUrl, FString::FromUTF8(Options.StoreDir.c_str()) }, Tally, Loop);
	if (!Session.IsValid())
	{
		std::cerr << "vq-demo game: the game session could not be set up\n";
		return DemoSetupFailed;
	}
	FGameplay Gameplay(Session);
	Gameplay.Play(Loop, CrashFrame);
	Session.FlushAndWait(10.0f);
	std::cout << Tally.ToLines() << MakeDeliveryLine(Session.GetDeliveryStats()) << "\n" << ReadyLine << std::endl;

	// Mid-match from here on: the match flow is open and the session never ends.
	const auto End = std::chrono::steady_clock::now() + std::chrono::duration<double>(ChildLifetimeSeconds);
	while (std::chrono::steady_clock::now() < End)
	{
		Loop.RunFrame([&](int32) { Session.Tick(); });
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	std::cerr << "vq-demo game: nobody ended this process\n";
	return DemoSetupFailed;
}
