/*
 * Drives a fixed script from the frame number: loading, then the match, with the two flow GUIDs
 * telling which phase is active. The game thread records the script's own events and posts the
 * rest to engine threads, which record them through the same session. EndFrame then waits for
 * those threads, so posted work stays within its frame. The session must outlive this object,
 * since the tasks reach it through a reference.
 */
#include "Gameplay.h"

#include "GameLoop.h"

namespace
{
	// 300 frames, so a run of 3600 frames records these statistics 12 times.
	constexpr int32 FrameStatsEveryFrames = 5 * FGameLoop::FramesPerSecond;
	constexpr int32 AssetsLoadedFrame = 90;
	// One batch of shaders per frame for the first 1.2 s.
	constexpr int32 ShaderCompileFrames = 72;
	// 72 batches of 2 make the 144 shaders reported when the sub-flow ends.
	constexpr int32 ShadersPerBatch = 2;
	const TCHAR* const MapName = TEXT("Harbor");

	// The engine threads' events: name, thread, and game frames between two of them.
	struct FEngineEvent
	{
		const TCHAR* EventName;
		const TCHAR* ThreadName;
		int32 EveryFrames;
	};
	constexpr FEngineEvent AudioEvent{ TEXT("Audio.VoiceStats"), TEXT("Audio"), 2 * FGameLoop::FramesPerSecond };
	constexpr FEngineEvent StreamingEvent{ TEXT("Streaming.ChunkLoaded"), TEXT("Streaming"), FGameLoop::FramesPerSecond / 2 };
	constexpr FEngineEvent NetworkEvent{ TEXT("Net.Ping"), TEXT("Network"), FGameLoop::FramesPerSecond };

	TArray<FString> Chapter()
	{
		return { TEXT("Campaign"), TEXT("Chapter1"), MapName };
	}
}

FGameplay::FGameplay(FGameSession& InSession)
	: Session(InSession)
{
}

// Joins the threads before any member goes: ShaderSubFlow and ShadersCompiled are declared after
// the threads and would otherwise be destroyed while a task could still use them.
FGameplay::~FGameplay()
{
	Stop();
}

void FGameplay::Update(int32 Frame)
{
	if (Frame == 1)
	{
		StartLoading();
	}
	if (LoadLevelGuid.IsValid())
	{
		UpdateLoading(Frame);
	}
	// Tested after the loading step, so frame 120, which starts the match, also runs
	// UpdateMatch(0).
	if (MatchGuid.IsValid())
	{
		UpdateMatch(Frame - MatchStartFrame);
	}
	// Depends on the start frame and not on MatchGuid, so engine events go on after the match has
	// ended.
	if (MatchStartFrame > 0)
	{
		PostEngineWork(Frame);
	}
	if (Frame % FrameStatsEveryFrames == 0)
	{
		RecordFrameStats(Frame);
	}
}

void FGameplay::EndFrame()
{
	for (FEngineThread* Thread : { &ShaderThread, &AudioThread, &StreamingThread, &NetworkThread })
	{
		Thread->WaitUntilIdle();
	}
}

void FGameplay::StartLoading()
{
	FAnalyticsFlowTracker& Flows = Session.GetFlows();
	LoadLevelGuid = Flows.StartFlow(FName(TEXT("LoadLevel")));
	Flows.StartSubFlow(FName(TEXT("LoadAssets")), LoadLevelGuid);
	Session.GetStore().Set(TEXT("MapName"), FString(MapName));
	// The shader thread starts and ends its own sub-flow of the same flow.
	ShaderThread.Post([this, FlowGuid = LoadLevelGuid]() { ShaderSubFlow = Session.GetFlows().StartSubFlow(FName(TEXT("CompileShaders")), FlowGuid); });
}

void FGameplay::UpdateLoading(int32 Frame)
{
	FAnalyticsFlowTracker& Flows = Session.GetFlows();
	if (Frame <= ShaderCompileFrames)
	{
		// The count changes on the shader thread alone, so it needs no lock.
		ShaderThread.Post([this]() { ShadersCompiled += ShadersPerBatch; });
	}
	if (Frame == ShaderCompileFrames)
	{
		// Posted after this frame's batch, and the queue keeps its order, so the count read when
		// the task runs includes all 72 batches.
		ShaderThread.Post([this]() {
			Session.GetFlows().EndSubFlow(ShaderSubFlow, true, { FAnalyticsEventAttribute(TEXT("ShadersCompiled"), ShadersCompiled) });
		});
	}
	if (Frame == AssetsLoadedFrame)
	{
		Flows.EndSubFlow(FName(TEXT("LoadAssets")), true, { FAnalyticsEventAttribute(TEXT("AssetsLoaded"), 412) });
	}
	if (Frame == LevelLoadedFrame)
	{
		Flows.EndFlow(LoadLevelGuid, true, { FAnalyticsEventAttribute(TEXT("Map"), MapName) });
		// Ends the loading phase: Update no longer calls UpdateLoading once the GUID is invalid.
		LoadLevelGuid.Invalidate();
		StartMatch(Frame);
	}
}

void FGameplay::StartMatch(int32 Frame)
{
	Session.GetProvider().RecordProgression(TEXT("Start"), Chapter(), {});
	FAnalyticsFlowTracker& Flows = Session.GetFlows();
	MatchGuid = Flows.StartFlow(FName(TEXT("Match")));
	MatchStartFrame = Frame;
	Flows.StartSubFlow(FName(TEXT("Warmup")), MatchGuid);
}

void FGameplay::UpdateMatch(int32 MatchFrame)
{
	IAnalyticsProviderVQ& Provider = Session.GetProvider();
	FAnalyticsFlowTracker& Flows = Session.GetFlows();
	// Match frame 0 scores too, and the points come before the switch. Round1 therefore reports 38
	// * 10 = 380 at frame 1680, and the match ends with 65 * 10 = 650 at frame 2880.
	Score += MatchFrame % 45 == 0 ? 10 : 0;
	switch (MatchFrame)
	{
	case 480:
		Flows.EndSubFlow(FName(TEXT("Warmup")));
		Flows.StartSubFlow(FName(TEXT("Round1")), MatchGuid);
		break;
	case 600: Provider.RecordItemPurchase(TEXT("Sword"), TEXT("Gold"), 150, 1); break;
	case 700: Provider.RecordCurrencyPurchase(TEXT("Gold"), 500, TEXT("USD"), 4.99f, TEXT("DemoStore")); break;
	case 900: Provider.RecordCurrencyGiven(TEXT("Gold"), 50, { FAnalyticsEventAttribute(TEXT("Reason"), TEXT("RoundBonus")) }); break;
	case 1200:
		Provider.RecordGameError(TEXT("Texture streaming pool over budget"), { FAnalyticsEventAttribute(TEXT("PoolMB"), 1024) });
		break;
	case 1680:
		Flows.EndSubFlow(FName(TEXT("Round1")), true, { FAnalyticsEventAttribute(TEXT("Score"), Score) });
		Flows.StartSubFlow(FName(TEXT("Round2")), MatchGuid);
		break;
	case MatchFrames: EndMatch(); break;
	default: break;
	}
}

void FGameplay::EndMatch()
{
	FAnalyticsFlowTracker& Flows = Session.GetFlows();
	// The round closes before the flow that contains it, and invalidating MatchGuid afterwards
	// keeps UpdateMatch from running again.
	Flows.EndSubFlow(FName(TEXT("Round2")), true, { FAnalyticsEventAttribute(TEXT("Score"), Score) });
	Flows.EndFlow(MatchGuid, true, { FAnalyticsEventAttribute(TEXT("Result"), TEXT("Victory")) });
	MatchGuid.Invalidate();
	Session.GetProvider().RecordProgression(TEXT("Complete"), Chapter(), { FAnalyticsEventAttribute(TEXT("Score"), Score) });
	Session.GetStore().Set(TEXT("MatchesPlayed"), int32(1));
	Session.GetStore().Set(TEXT("HighestScore"), Score);
}

void FGameplay::RecordFrameStats(int32 Frame)
{
	// The average is the fixed simulated step, about 16.67 ms, not a measured time.
	Session.GetProvider().RecordEvent(TEXT("Perf.FrameStats"), {
		FAnalyticsEventAttribute(TEXT("Frame"), Frame),
		FAnalyticsEventAttribute(TEXT("AverageFrameMs"), 1000.0f * FGameLoop::FrameSeconds),
	});
	Session.GetStore().Set(TEXT("FramesRendered"), Frame);
}

void FGameplay::PostEngineWork(int32 Frame)
{
	const int32 Elapsed = Frame - MatchStartFrame;
	const std::pair<FEngineThread*, const FEngineEvent*> Threads[] = {
		{ &AudioThread, &AudioEvent },
		{ &StreamingThread, &StreamingEvent },
		{ &NetworkThread, &NetworkEvent },
	};
	for (const auto& [Thread, Event] : Threads)
	{
		// Zero is excluded because it divides evenly by every interval. With the match starting at
		// frame 120, the first audio event falls on frame 240 with Sequence 1, the next on frame
		// 360 with Sequence 2.
		if (Elapsed > 0 && Elapsed % Event->EveryFrames == 0)
		{
			// Sequence is fixed at posting time, and Event points to a namespace constant, so both
			// stay valid whenever the task runs.
			Thread->Post([this, Event = Event, Sequence = Elapsed / Event->EveryFrames]() {
				Session.GetProvider().RecordEvent(Event->EventName, {
					FAnalyticsEventAttribute(TEXT("Thread"), Event->ThreadName),
					FAnalyticsEventAttribute(TEXT("Sequence"), Sequence),
				});
			});
		}
	}
}

// Nothing may be posted after this: a task queued on an ended thread would never run, and
// WaitUntilIdle would block on it.
void FGameplay::Stop()
{
	for (FEngineThread* Thread : { &ShaderThread, &AudioThread, &StreamingThread, &NetworkThread })
	{
		Thread->Stop();
	}
}

void FGameplay::Play(FGameLoop& Loop, int32 Frames, const std::function<void(int32)>& AfterUpdate)
{
	Loop.RunFrames(Frames, [&](int32 Frame) {
		Update(Frame);
		if (AfterUpdate)
		{
			AfterUpdate(Frame);
		}
		Session.Tick();
	}, [&](int32) { EndFrame(); });
	Stop();
}
