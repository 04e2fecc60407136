#include "EngineThread.h"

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
		const std::lock_guard<std::mutex> Guard(Lock);
		Tasks.push_back(std::move(Task));
	}
	Changed.notify_all();
}

void FEngineThread::WaitUntilIdle()
{
	std::unique_lock<std::mutex> Guard(Lock);
	Changed.wait(Guard, [this]() { return Tasks.empty() && !bRunningTask; });
}

void FEngineThread::Stop()
{
	{
		const std::lock_guard<std::mutex> Guard(Lock);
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
	std::unique_lock<std::mutex> Guard(Lock);
	for (;;)
	{
		Changed.wait(Guard, [this]() { return !Tasks.empty() || bStopping; });
		if (Tasks.empty())
		{
			return;
		}
		std::function<void()> Task = std::move(Tasks.front());
		Tasks.pop_front();
		bRunningTask = true;
		Guard.unlock();
		Task();
		Guard.lock();
		bRunningTask = false;
		Changed.notify_all();
	}
}
