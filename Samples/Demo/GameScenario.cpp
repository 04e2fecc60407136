#include "GameScenario.h"

#include "DemoScenario.h"
#include "GameLoop.h"
#include "Gameplay.h"
#include "StoreDirectory.h"
#include "SubsidiaryProcess.h"

#include <iostream>

namespace
{
	constexpr int32 GameFrames = 60 * FGameLoop::FramesPerSecond;
	// The helper starts while the level loads, as a shader compile worker would.
	constexpr int32 HelperStartFrame = 30;

	struct FSessionOutcome
	{
		std::string SessionId;
		bool bHelperDone = false;
		std::string HelperText;
	};

	bool PlaySession(const FDemoOptions& Options, FDemoContext& Context, FSessionOutcome& Out)
	{
		FGameLoop Loop;
		FGameSession Session({ Context.GetUrl(), Context.StoreDir.GetPathText() }, Context.Tally, Loop);
		if (!Session.IsValid())
		{
			std::cerr << "vq-demo: the game session could not be set up (no provider or no property store)\n";
			return false;
		}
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
		Out.HelperText = Out.bHelperDone ? Helper->GetDoneLine() : Out.HelperText;
		const int32 Frames = Loop.GetFrame();
		Session.Finish();
		std::cout << "vq-demo: played " << Frames << " frames (" << Frames / FGameLoop::FramesPerSecond << " s of game time) and shut down\n";
		Session.PrintSummaryOutcomes();
		Context.Deliveries.push_back({ "game", Session.GetDeliveryStats() });
		return true;
	}

	void AddChecks(FDemoReport& Report, const FSessionOutcome& Outcome, const FStoreDirectory& StoreDir)
	{
		Report.AddCheck("the helper process (a subsidiary) wrote its properties and ended: " + Outcome.HelperText, Outcome.bHelperDone);
		const FStoredEvent* Summary = Report.FindSummary(Outcome.SessionId);
		if (Report.HasArrivals())
		{
			Report.AddCheck("the session's summary arrived", Summary != nullptr);
		}
		if (Summary)
		{
			const std::string Delayed = FDemoReport::AttributeText(*Summary, "DelayedSend");
			const std::string Shutdown = FDemoReport::AttributeText(*Summary, "ShutdownType");
			Report.AddCheck("it was sent at the end of the session: DelayedSend = " + Delayed, Delayed == "false");
			Report.AddCheck("the game ended cleanly: ShutdownType = " + Shutdown, Shutdown == "Shutdown");
			const std::string Tasks = FDemoReport::AttributeText(*Summary, "HelperTasksCompleted");
			Report.AddCheck("it merges the helper's properties: HelperTasksCompleted = " + Tasks, !Tasks.empty());
		}
		const int32 Left = StoreDir.CountSessionFiles();
		Report.AddCheck("the summarised session files were deleted (" + std::to_string(Left) + " left)", Left == 0);
	}
}

int RunGameScenario(const FDemoOptions& Options)
{
	FSessionOutcome Outcome;
	return RunDemoScenario(Options, {
		[&](FDemoContext& Context) { return PlaySession(Options, Context, Outcome); },
		[&](FDemoReport& Report, const FDemoContext& Context) { AddChecks(Report, Outcome, Context.StoreDir); },
	});
}
