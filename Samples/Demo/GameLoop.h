// The simulated game loop: frames at 60 Hz, run as fast as the machine allows. The loop owns the
// process's game clock: it takes the host's clocks over (FHostTestClock), starting at the real
// time, and moves them by 1/60 s per frame, so that everything the module times sees game time
// and not the few real milliseconds a frame takes here: the provider's flush interval, the age of
// each event, the length of flows and sub-flows and the summary manager's schedule.
//
// Paced (SetPaced), a frame first waits for its moment on the wall clock, so 60 s of game take 60 s
// and the game's times agree with those of a collector that runs on real time: the time such a
// collector derives from an event's age then falls where the event happened.
//
// Each frame: GFrameCounter goes up by one, the clocks move, the game updates, the core ticker runs
// one pass (every provider's Tick: its retries and timed flushes), then the game ends the frame
// (waits for the work its engine threads were given in it).
//
// Threads: one per process, made and run on the thread that drives the core ticker. Other
// threads may read the clocks at any time.
#pragma once

#include "HostCore.h"

class FGameLoop
{
public:
	static constexpr float FrameSeconds = 1.0f / 60.0f;
	static constexpr int32 FramesPerSecond = 60;

	// Takes the clocks over at the current real time.
	FGameLoop();
	~FGameLoop();
	FGameLoop(const FGameLoop&) = delete;
	FGameLoop& operator=(const FGameLoop&) = delete;

	// Runs one frame, calling Update(frame number of this loop, counted from 1) before the ticker
	// and EndFrame(the same number) after it.
	template <typename UpdateType, typename EndFrameType>
	void RunFrame(UpdateType&& Update, EndFrameType&& EndFrame)
	{
		BeginFrame();
		Update(Frame);
		FTSTicker::GetCoreTicker().Tick(FrameSeconds);
		EndFrame(Frame);
	}
	template <typename UpdateType>
	void RunFrame(UpdateType&& Update)
	{
		RunFrame(Update, [](int32) {});
	}

	// Runs Count frames with the same callbacks.
	template <typename UpdateType, typename EndFrameType>
	void RunFrames(int32 Count, UpdateType&& Update, EndFrameType&& EndFrame)
	{
		for (int32 Index = 0; Index < Count; ++Index)
		{
			RunFrame(Update, EndFrame);
		}
	}
	template <typename UpdateType>
	void RunFrames(int32 Count, UpdateType&& Update)
	{
		RunFrames(Count, Update, [](int32) {});
	}

	// Whether the loops of this process made from now on keep pace with the wall clock.
	static void SetPaced(bool bPaced);

	// Frames run so far by this loop, and the game time they make.
	int32 GetFrame() const { return Frame; }
	double GetGameSeconds() const { return double(Frame) * double(FrameSeconds); }

private:
	void BeginFrame();

	FHostTestClock Clock;
	const double RealStart;
	const bool bPaced;
	int32 Frame = 0;
};
