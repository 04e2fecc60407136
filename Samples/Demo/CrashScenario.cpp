/*
 * Plays both sides of the crash demo: the parent that kills a child game and then plays the next
 * launch, and the child itself. They talk over the child's standard output, where the tally lines
 * and the delivery line come before the ready line. The parent takes these in, kills the child,
 * ages its files and plays the next launch in its own process, noting in FCrashOutcome what the
 * checks need later.
 */
#include "CrashScenario.h"

#include "DeliveryCounters.h"
#include "DemoChildProcess.h"
#include "DemoScenario.h"
#include "GameLoop.h"
#include "Gameplay.h"
#include "ScenarioChecks.h"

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

	// Starts the game that crashes, takes in what it recorded, and kills it once it is ready.
	bool CrashGame(const FDemoOptions& Options, FDemoContext& Context, FCrashOutcome& Out)
	{
		FDemoChildProcess Game(MakeChildArguments(Context.MakeChildOptions(Options, EDemoRole::CrashedGame)));
		FEventTally GameTally;
		FAnalyticsDeliveryStats GameDelivery;
		std::string Line;
		// Ends at the ready line or when no further line comes; a line that the tally does not
		// take is tried as the delivery line.
		while (Game.ReadLine(Line, 60.0) && Line != ReadyLine)
		{
			if (!GameTally.ReadLine(Line))
			{
				ReadDeliveryLine(Line, GameDelivery);
			}
		}
		// Exactly one session is required, because the first of the set is taken as the crashed
		// one.
		if (Line != ReadyLine || GameTally.GetSessions().size() != 1)
		{
			std::cerr << "vq-demo: the game to crash did not get ready\n";
			return false;
		}
		Out.CrashedSessionId = *GameTally.GetSessions().begin();
		Context.Tally.Merge(GameTally);
		Context.Deliveries.push_back({ "crashed game", GameDelivery });
		int Result = 0;
		// True only when the process died of this very signal. A failed kill does not end the
		// scenario; it stays in the outcome.
		Out.bKilled = Game.Kill(SIGKILL) && Game.Wait(10.0, Result) && Result == -SIGKILL;
		std::cout << "vq-demo: killed the game (process " << Game.GetPid() << ", session " << Out.CrashedSessionId << ") with SIGKILL mid-match\n";
		return true;
	}

	// Leaves NextSessionId empty when the session cannot be set up, which the caller reads as
	// failure.
	void PlayNextLaunch(FDemoContext& Context, FCrashOutcome& Out)
	{
		FGameLoop Loop;
		FSessionWatch Watch(Context.Tally);
		FGameSession Session(Context.MakeSessionSettings(Watch), Loop);
		if (!Session.IsValid())
		{
			return;
		}
		Watch.Started(Session);
		Out.NextSessionId = Session.GetSessionId().ToUTF8();
		Out.bNextOwnsOrphans = Session.GetSummaryManager().IsOrphanGroupsOwner();
		std::cout << "vq-demo: the next launch (session " << Out.NextSessionId << ") "
				  << (Out.bNextOwnsOrphans ? "owns the orphan groups" : "does not own the orphan groups") << "\n";
		FGameplay Gameplay(Session);
		Gameplay.Play(Loop, NextLaunchFrames);
		Session.Finish();
		Watch.PrintSummaryOutcomes();
		Context.Deliveries.push_back({ "next launch", Session.GetDeliveryStats() });
	}

	// The crashed game, the aging of its files and the next launch.
	bool PlayCrashAndNextLaunch(const FDemoOptions& Options, FDemoContext& Context, FCrashOutcome& Out)
	{
		if (!CrashGame(Options, Context, Out))
		{
			return false;
		}
		// Belongs between the kill and the next launch: the dead process can no longer touch its
		// files, and the new one has not looked at them yet.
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
}

int RunCrashScenario(const FDemoOptions& Options)
{
	FCrashOutcome Outcome;
	return RunDemoScenario(Options, {
		[&](FDemoContext& Context) { return PlayCrashAndNextLaunch(Options, Context, Outcome); },
		[&](FDemoReport& Report, const FDemoContext& Context) { AddCrashChecks(Report, Outcome, Context.StoreDir); },
	});
}

int RunCrashedGame(const FDemoOptions& Options)
{
	FEventTally Tally;
	FSessionWatch Watch(Tally);
	FGameLoop Loop;
	FGameSession Session(MakeChildSessionSettings(Options, Watch), Loop);
	if (!Session.IsValid())
	{
		std::cerr << "vq-demo game: the game session could not be set up\n";
		return DemoSetupFailed;
	}
	Watch.Started(Session);
	FGameplay Gameplay(Session);
	Gameplay.Play(Loop, CrashFrame);
	// Uploads before reporting, because the kill can come as soon as the ready line is out.
	Session.FlushAndWait(10.0f);
	// The ready line goes last, since the parent stops reading there. std::endl flushes it; output
	// to a pipe could otherwise stay buffered while the parent waits.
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
