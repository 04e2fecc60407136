/*
 * Each accepted connection is queued under one lock, and the thread that takes it runs it with the
 * lock released. Workers and the refusal thread wait on the same condition variable, and each
 * rechecks its own queue on waking. Shutdown only sets a flag: a thread leaves once its queue is
 * empty, so what was queued is still run.
 */
#include "CollectorConnections.h"

namespace
{
	thread_local bool bRefusingThread = false;
}

FCollectorTaskQueue::FCollectorTaskQueue(int32 InMaxConnections)
	: MaxConnections(InMaxConnections)
{
	for (int32 Index = 0; Index < MaxConnections; ++Index)
	{
		Threads.emplace_back([this] { RunWorker(); });
	}
	Threads.emplace_back([this] { RunRefusals(); });
}

FCollectorTaskQueue::~FCollectorTaskQueue()
{
	shutdown();
}

void FCollectorTaskQueue::enqueue(std::function<void()> Connection)
{
	{
		const FScopeLock Guard(Lock);
		// Busy counts queued connections as well as running ones: with a limit of 2, a third is
		// refused even if no worker has picked up the first two yet.
		if (Busy < MaxConnections)
		{
			++Busy;
			Accepted.push_back(std::move(Connection));
		}
		else
		{
			Refused.push_back(std::move(Connection));
		}
	}
	Wake.notify_all();
}

void FCollectorTaskQueue::shutdown()
{
	{
		const FScopeLock Guard(Lock);
		bShuttingDown = true;
	}
	Wake.notify_all();
	for (std::thread& Thread : Threads)
	{
		if (Thread.joinable())
		{
			Thread.join();
		}
	}
}

bool FCollectorTaskQueue::IsRefusingConnection()
{
	return bRefusingThread;
}

void FCollectorTaskQueue::RunWorker()
{
	FUniqueLock Guard(Lock);
	for (;;)
	{
		while (!bShuttingDown && Accepted.empty())
		{
			Wake.wait(Guard.Native());
		}
		if (Accepted.empty())
		{
			return;
		}
		std::function<void()> Connection = std::move(Accepted.front());
		Accepted.pop_front();
		Guard.Unlock();
		Connection();
		Guard.Lock();
		--Busy;
	}
}

void FCollectorTaskQueue::RunRefusals()
{
	bRefusingThread = true;
	FUniqueLock Guard(Lock);
	for (;;)
	{
		while (!bShuttingDown && Refused.empty())
		{
			Wake.wait(Guard.Native());
		}
		if (Refused.empty())
		{
			return;
		}
		std::function<void()> Connection = std::move(Refused.front());
		Refused.pop_front();
		Guard.Unlock();
		Connection();
		Guard.Lock();
	}
}
