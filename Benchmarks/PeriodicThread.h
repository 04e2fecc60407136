// A thread that runs a step about once a millisecond until it is destroyed, as a ticker thread
// of a game at a fast frame rate does; for benchmarks that need an owner beside the threads they
// measure.
//
// Threads: made and destroyed on one thread; the step runs on the thread of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

class FPeriodicThread
{
public:
	explicit FPeriodicThread(std::function<void()> Step)
		: Thread([this, Step = std::move(Step)] {
			while (!bStop.load())
			{
				Step();
				std::this_thread::sleep_for(std::chrono::milliseconds(1));
			}
		})
	{
	}
	// Stops after the step in progress, if any.
	~FPeriodicThread()
	{
		bStop = true;
		Thread.join();
	}
	FPeriodicThread(const FPeriodicThread&) = delete;
	FPeriodicThread& operator=(const FPeriodicThread&) = delete;

private:
	std::atomic<bool> bStop{ false };
	std::thread Thread;
};
