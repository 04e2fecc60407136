#include "GameLoop.h"

FGameLoop::FGameLoop()
	: Clock(FPlatformTime::Seconds(), FDateTime::UtcNow())
{
}

FGameLoop::~FGameLoop() = default;

void FGameLoop::BeginFrame()
{
	++GFrameCounter;
	++Frame;
	Clock.Advance(double(FrameSeconds));
}
