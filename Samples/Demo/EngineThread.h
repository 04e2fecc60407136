// One of the game's engine threads (audio, streaming, network, shader compiling): a thread of its
// own that runs, in order, the tasks the game thread posts to it. The game thread posts work as
// its frames go by, so what an engine thread records follows game time, however fast the frames
// run here; the recording itself happens on the engine thread, at the same time as the game
// thread ticks the providers.
//
// Threads: Post, WaitUntilIdle and Stop are called by the game thread; tasks run on the engine
// thread. WaitUntilIdle and Stop block until the posted tasks have run.
#pragma once

#include "HostCore.h"
#include "HostMutex.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <thread>

class FEngineThread
{
public:
	// Starts the thread.
	FEngineThread();
	// Stops it when Stop was not called.
	~FEngineThread();
	FEngineThread(const FEngineThread&) = delete;
	FEngineThread& operator=(const FEngineThread&) = delete;

	// Queues Task to run on the engine thread after the tasks posted before it.
	void Post(std::function<void()> Task);
	// Blocks until every task posted so far has run.
	void WaitUntilIdle();
	// Runs what was posted, then ends the thread and joins it. Later calls do nothing.
	void Stop();

private:
	void Run();

	FMutex Lock;
	std::condition_variable Changed;
	std::deque<std::function<void()>> Tasks GUARDED_BY(Lock);
	bool bRunningTask GUARDED_BY(Lock) = false;
	bool bStopping GUARDED_BY(Lock) = false;
	std::thread Thread;
};
