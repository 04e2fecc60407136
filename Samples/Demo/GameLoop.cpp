/*
 * Derives game time from the frame count and, in paced loops, holds each frame back until real
 * time reaches it.
 */
#include "GameLoop.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace
{
	std::atomic<bool> GPacedLoops{ false };

	double SteadySeconds()
	{
		return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
	}
}

FGameLoop::FGameLoop()
	: Clock(FPlatformTime::Seconds(), FDateTime::UtcNow())
	, RealStart(SteadySeconds())
	, bPaced(GPacedLoops.load())
{
}

FGameLoop::~FGameLoop() = default;

void FGameLoop::SetPaced(bool bInPaced)
{
	GPacedLoops.store(bInPaced);
}

void FGameLoop::BeginFrame()
{
	++GFrameCounter;
	++Frame;
	if (bPaced)
	{
		// Frame is already raised: frame 60 waits for RealStart + 1 s. A late frame gets a
		// negative wait and starts at once.
		const double Wait = RealStart + GetGameSeconds() - SteadySeconds();
		if (Wait > 0.0)
		{
			std::this_thread::sleep_for(std::chrono::duration<double>(Wait));
		}
	}
	Clock.Advance(double(FrameSeconds));
}
