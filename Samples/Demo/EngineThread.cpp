/*
 * One worker drains a first-in, first-out queue under a single lock; the same condition variable
 * announces new tasks, finished tasks and the stop request.
 */
#include "EngineThread.h"

// Thread is the last member, so the lock, queue and flags exist before Run uses them.
FEngineThread::FEngineThread()
	: Thread([this]() { Run(); })
{
}

FEngineThread::~FEngineThread()
{
	Stop();
}

void FEngineThread::Post(std::function<void()> Task)
{
	{
		const FScopeLock Guard(Lock);
		Tasks.push_back(std::move(Task));
	}
	Changed.notify_all();
}

void FEngineThread::WaitUntilIdle()
{
	FUniqueLock Guard(Lock);
	while (!Tasks.empty() || bRunningTask)
	{
		Changed.wait(Guard.Native());
	}
}

void FEngineThread::Stop()
{
	{
		const FScopeLock Guard(Lock);
		bStopping = true;
	}
	Changed.notify_all();
	if (Thread.joinable())
	{
		Thread.join();
	}
}

void FEngineThread::Run()
{
	FUniqueLock Guard(Lock);
	for (;;)
	{
		while (Tasks.empty() && !bStopping)
		{
			Changed.wait(Guard.Native());
		}
		if (Tasks.empty())
		{
			return;
		}
		std::function<void()> Task = std::move(Tasks.front());
		Tasks.pop_front();
		// Keeps WaitUntilIdle blocked while the queue is empty but the popped task still runs
		// unlocked.
		bRunningTask = true;
		Guard.Unlock();
		Task();
		Guard.Lock();
		bRunningTask = false;
		Changed.notify_all();
	}
}
