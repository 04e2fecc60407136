/*
 * Plays one session against the context's collector and leaves its results in an FSessionOutcome,
 * which the checks read after the play. The helper is started from within the frame loop and
 * awaited before the session finishes, and the delivery counters are taken last.
 */
#include "GameScenario.h"

#include "DemoScenario.h"
#include "GameLoop.h"
#include "Gameplay.h"
#include "ScenarioChecks.h"
#include "SubsidiaryProcess.h"

#include <iostream>

namespace
{
	constexpr int32 GameFrames = 60 * FGameLoop::FramesPerSecond;
	// The helper starts while the level loads, as a shader compile worker would.
	constexpr int32 HelperStartFrame = 30;

	bool PlaySession(const FDemoOptions& Options, FDemoContext& Context, FSessionOutcome& Out)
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
		// Copied now because Finish releases the provider that GetSessionId reads.
		Out.SessionId = Session.GetSessionId().ToUTF8();
		std::cout << "vq-demo: session " << Out.SessionId << ", process group " << Session.GetGroupId().ToUTF8() << "\n";

		FGameplay Gameplay(Session);
		std::unique_ptr<FSubsidiaryProcess> Helper;
		Gameplay.Play(Loop, GameFrames, [&](int32 Frame) {
			if (Frame == HelperStartFrame)
			{
				Helper = std::make_unique<FSubsidiaryProcess>(Options, Session, Context.StoreDir.GetPath());
			}
		});
		// The helper ends before the game does, so the game's Shutdown is the group's last.
		Out.bHelperDone = Helper && Helper->WaitUntilDone(30.0, Out.HelperText);
		// The done line replaces the text only on success; otherwise HelperText keeps what it held
		// after the wait.
		Out.HelperText = Out.bHelperDone ? Helper->GetDoneLine() : Out.HelperText;
		// Read before Finish, whose wait for deliveries can run further frames on the same loop.
		const int32 Frames = Loop.GetFrame();
		Session.Finish();
		std::cout << "vq-demo: played " << Frames << " frames (" << Frames / FGameLoop::FramesPerSecond << " s of game time) and shut down\n";
		Watch.PrintSummaryOutcomes();
		Context.Deliveries.push_back({ "game", Session.GetDeliveryStats() });
		return true;
	}
}

int RunGameScenario(const FDemoOptions& Options)
{
	// Both callbacks capture this by reference; RunDemoScenario calls them before it returns, so
	// it outlives their use.
	FSessionOutcome Outcome;
	return RunDemoScenario(Options, {
		[&](FDemoContext& Context) { return PlaySession(Options, Context, Outcome); },
		[&](FDemoReport& Report, const FDemoContext& Context) { AddSessionChecks(Report, Outcome, Context.StoreDir); },
	});
}
