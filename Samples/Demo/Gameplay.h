// What happens in the simulated game, frame by frame, and the analytics it records on a game
// session: loading a level (a flow whose sub-flows load assets on the game thread and compile
// shaders on the shader thread), then a match (a flow with a warm-up and two rounds), with a
// progression at the start and the end, an item and a currency purchase, a currency grant and a
// game error, frame statistics every 5 s of game time, and session properties in the property
// store. From the end of loading on, the audio, streaming and network threads record their own
// events, at the same time as the game thread ticks the providers.
//
// In frames at 60 Hz: the level loads from frame 1 to 120; the match starts then and lasts 48 s
// (2880 frames): warm-up 8 s, the first round 20 s (the purchases, the grant and the error fall
// into it), the second round 20 s.
//
// Threads: Update, EndFrame, Stop and Play run on the game thread, which drives the core ticker; the engine
// threads record through the provider and the flow tracker, which allow any thread.
#pragma once

#include "EngineThread.h"
#include "GameSession.h"

#include <functional>

class FGameLoop;

class FGameplay
{
public:
	static constexpr int32 LevelLoadedFrame = 120;
	static constexpr int32 MatchFrames = 2880;

	explicit FGameplay(FGameSession& InSession);
	// Stops the engine threads when Stop was not called.
	~FGameplay();
	FGameplay(const FGameplay&) = delete;
	FGameplay& operator=(const FGameplay&) = delete;

	// The game's update of frame Frame (1, 2, ...), each frame once, in order.
	void Update(int32 Frame);
	// The end of the frame, after the ticker: waits until the engine threads have done the work
	// they were given in this frame, so that it happens in the frame's game time.
	void EndFrame();
	// Lets the engine threads finish what they were given and ends them. Later calls do nothing.
	void Stop();
	// Plays Frames frames of Loop, each one Update, then AfterUpdate(frame) when it is bound, the
	// session's Tick, the ticker and EndFrame; then Stop.
	void Play(FGameLoop& Loop, int32 Frames, const std::function<void(int32)>& AfterUpdate = nullptr);

private:
	void StartLoading();
	void UpdateLoading(int32 Frame);
	void StartMatch(int32 Frame);
	void UpdateMatch(int32 MatchFrame);
	void EndMatch();
	void RecordFrameStats(int32 Frame);
	// Gives each engine thread the events that fall due in this frame.
	void PostEngineWork(int32 Frame);

	FGameSession& Session;
	FGuid LoadLevelGuid;
	FGuid MatchGuid;
	int32 MatchStartFrame = 0;
	int32 Score = 0;
	FEngineThread ShaderThread;
	FEngineThread AudioThread;
	FEngineThread StreamingThread;
	FEngineThread NetworkThread;
	// Used on the shader thread only.
	FGuid ShaderSubFlow;
	int32 ShadersCompiled = 0;
};
