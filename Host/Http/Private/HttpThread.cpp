// The worker loop: take what other threads queued, let libcurl run what is due, hand finished
// transfers to their owners, then wait until a socket is ready, a timeout falls due or another
// thread wakes the loop. Only a thread that finds the worker sleeping writes the wake-up, so a
// burst of requests costs one wake-up, and none while the worker is busy.
#include "HttpThread.h"

#include "HostMutex.h"
#include "HttpCurlTransfer.h"

#include <curl/curl.h>

#include <algorithm>

namespace
{
	// Never destroyed, so a request made while the process exits still finds a (null) worker.
	struct FPublishedWorker
	{
		FMutex Lock;
		TSharedPtr<FHttpThread> Thread GUARDED_BY(Lock);
	};

	FPublishedWorker& Published()
	{
		static FPublishedWorker* Instance = new FPublishedWorker();
		return *Instance;
	}

	// Idle easy handles kept: enough for every connection to one host, within a small bound.
	int32 HandlePoolCapacity(int32 MaxPerHost)
	{
		return MaxPerHost > 0 ? std::min(MaxPerHost, 16) : 16;
	}

	// Stops a worker that is still running when this library's statics go away at exit, while
	// everything it touches still exists.
	struct FStopAtExit
	{
		~FStopAtExit()
		{
			if (TSharedPtr<FHttpThread> Thread = FHttpThread::GetActive())
			{
				Thread->Stop();
			}
		}
	} GStopAtExit;
}

FHttpThread::FHttpThread(int32 MaxPerHost)
	: Hosts(MaxPerHost)
	, Handles(HandlePoolCapacity(MaxPerHost))
{
}

TSharedPtr<FHttpThread> FHttpThread::Start()
{
	HttpCurl::GlobalInit();
	TSharedPtr<FHttpThread> Thread(std::shared_ptr<FHttpThread>(new FHttpThread(FHttpSettings::Current().MaxConnectionsPerHost)));
	if (!Thread->Events.Init())
	{
		return nullptr;
	}
	// The thread holds its own reference, so the object outlives the loop even when the last
	// other owner lets go first.
	Thread->Worker = std::thread([Self = Thread]() { Self->Run(); });
	Thread->WorkerId = Thread->Worker.get_id();
	FPublishedWorker& P = Published();
	const FScopeLock Guard(P.Lock);
	P.Thread = Thread;
	return Thread;
}

TSharedPtr<FHttpThread> FHttpThread::GetActive()
{
	FPublishedWorker& P = Published();
	const FScopeLock Guard(P.Lock);
	return P.Thread;
}

FHttpThread::~FHttpThread() = default;

void FHttpThread::Stop()
{
	if (!Inbox.Close())
	{
		return;
	}
	{
		FPublishedWorker& P = Published();
		const FScopeLock Guard(P.Lock);
		if (P.Thread.Get() == this)
		{
			P.Thread.Reset();
		}
	}
	Events.Wake();
	if (IsCurrentThread())
	{
		// Stopped from a completion: the loop ends by itself once that completion returns.
		Worker.detach();
	}
	else if (Worker.joinable())
	{
		Worker.join();
	}
}

bool FHttpThread::Handed(FHttpInbox::EHanded Result)
{
	if (Result == FHttpInbox::EHanded::QueuedWake)
	{
		Events.Wake();
	}
	return Result != FHttpInbox::EHanded::Refused;
}

bool FHttpThread::Submit(const TSharedPtr<FHttpTransfer>& Transfer)
{
	return Handed(Inbox.AddTransfer(Transfer));
}

void FHttpThread::Cancel(const TSharedPtr<FHttpTransfer>& Transfer)
{
	Handed(Inbox.AddCancel(Transfer));
}

bool FHttpThread::RunOnThread(TFunction<void()>&& Task)
{
	return Handed(Inbox.AddTask(std::move(Task)));
}

void FHttpThread::Run()
{
	FHttpInboxBatch Batch;
	for (;;)
	{
		const bool bStop = Inbox.Take(Batch);
		RunQueued(Batch);
		if (bStop)
		{
			break;
		}
		Events.RunDue();
		ReadFinished();
		// A completion that started a request, or another thread that queued one meanwhile, needs
		// no wake-up: the loop only looks at the sockets and goes round again. The wait is capped,
		// so that even a lost wake-up would delay work by a second at most.
		Events.Wait(Inbox.MaySleep() ? 1000 : 0);
	}
	CancelEverything();
	Handles.Clear();
}

void FHttpThread::RunQueued(FHttpInboxBatch& Batch)
{
	for (const TSharedPtr<FHttpTransfer>& Transfer : Batch.Added)
	{
		if (Hosts.Admit(Transfer) && !StartTransfer(Transfer))
		{
			Complete(Transfer, true);
		}
	}
	for (const TSharedPtr<FHttpTransfer>& Transfer : Batch.Cancelled)
	{
		CancelTransfer(Transfer);
	}
	for (TFunction<void()>& Task : Batch.Tasks)
	{
		Task();
	}
	Batch.Added.clear();
	Batch.Cancelled.clear();
	Batch.Tasks.clear();
}

bool FHttpThread::StartTransfer(const TSharedPtr<FHttpTransfer>& Transfer)
{
	if (!HttpCurl::Prepare(*Transfer, Handles.Take(Transfer->HostKey)))
	{
		return false;
	}
	if (!Events.Add(Transfer->Easy))
	{
		Transfer->Result.Failure = EHttpAttemptFailure::Refused;
		Transfer->Result.Error = TEXT("libcurl would not start the transfer");
		return false;
	}
	Active.emplace(Transfer->Easy, Transfer);
	return true;
}

void FHttpThread::CancelTransfer(const TSharedPtr<FHttpTransfer>& Transfer)
{
	// A transfer that has ended has no easy handle and waits for nothing: nothing to do.
	if (Transfer->Easy && Active.contains(Transfer->Easy))
	{
		Finish(Transfer->Easy, EHttpAttemptFailure::Cancelled, CURLE_OK);
	}
	else if (Hosts.RemoveWaiting(*Transfer))
	{
		Transfer->Result.Failure = EHttpAttemptFailure::Cancelled;
		Transfer->Result.Error = TEXT("cancelled");
		Complete(Transfer, false);
	}
}

void FHttpThread::CancelEverything()
{
	// Nothing new is accepted any more: what waits or is in flight ends as cancelled, waiting
	// ones first so that no ending transfer starts another.
	for (const TSharedPtr<FHttpTransfer>& Transfer : Hosts.TakeAllWaiting())
	{
		Transfer->Result.Failure = EHttpAttemptFailure::Cancelled;
		Transfer->Result.Error = TEXT("cancelled");
		Complete(Transfer, false);
	}
	while (!Active.empty())
	{
		Finish(Active.begin()->first, EHttpAttemptFailure::Cancelled, CURLE_OK);
	}
}

void FHttpThread::Finish(CURL* Easy, EHttpAttemptFailure Override, int CurlCode)
{
	auto Found = Active.find(Easy);
	TSharedPtr<FHttpTransfer> Transfer = std::move(Found->second);
	Active.erase(Found);
	Events.Remove(Easy);
	if (Override == EHttpAttemptFailure::None)
	{
		HttpCurl::ReadOutcome(*Transfer, CurlCode);
	}
	else
	{
		Transfer->Result.Failure = Override;
		Transfer->Result.Error = TEXT("cancelled");
	}
	Complete(std::move(Transfer), true);
}

void FHttpThread::Complete(TSharedPtr<FHttpTransfer> Transfer, bool bAdmitted)
{
	// A loop rather than recursion: each waiting transfer that fails to start ends here too.
	while (Transfer)
	{
		CURL* Easy = HttpCurl::Detach(*Transfer);
		TSharedPtr<FHttpTransfer> Next = bAdmitted ? Hosts.Release(*Transfer) : nullptr;
		// The owner hears first; resetting the handle for the next transfer can wait that long.
		FHttpTransfer::FOnDone OnDone = std::move(Transfer->OnDone);
		OnDone(std::move(Transfer->Result));
		Handles.Give(std::move(Transfer->HostKey), Easy);
		Transfer = Next && !StartTransfer(Next) ? Next : nullptr;
		bAdmitted = true;
	}
}

void FHttpThread::ReadFinished()
{
	CURL* Easy = nullptr;
	int CurlCode = 0;
	while (Events.NextDone(Easy, CurlCode))
	{
		Finish(Easy, EHttpAttemptFailure::None, CurlCode);
	}
}
