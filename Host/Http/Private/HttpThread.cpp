// The worker loop: take what other threads queued, let libcurl move every transfer, hand finished
// ones to their owners, then sleep in curl_multi_poll until a socket is ready or another thread
// wakes the loop.
#include "HttpThread.h"

#include "HttpCurlTransfer.h"

#include <curl/curl.h>

namespace
{
	// Never destroyed, so a request made while the process exits still finds a (null) worker.
	struct FPublishedWorker
	{
		std::mutex Lock;
		TSharedPtr<FHttpThread> Thread;
	};

	FPublishedWorker& Published()
	{
		static FPublishedWorker* Instance = new FPublishedWorker();
		return *Instance;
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

TSharedPtr<FHttpThread> FHttpThread::Start()
{
	HttpCurl::GlobalInit();
	TSharedPtr<FHttpThread> Thread(std::shared_ptr<FHttpThread>(new FHttpThread(FHttpSettings::Current().MaxConnectionsPerHost)));
	Thread->Multi = curl_multi_init();
	if (!Thread->Multi)
	{
		HOST_LOG(LogHttp, Error, TEXT("libcurl could not make a multi handle; HTTP requests will fail."));
		return nullptr;
	}
	// The thread holds its own reference, so the object outlives the loop even when the last
	// other owner lets go first.
	Thread->Worker = std::thread([Self = Thread]() { Self->Run(); });
	Thread->WorkerId = Thread->Worker.get_id();
	std::lock_guard Guard(Published().Lock);
	Published().Thread = Thread;
	return Thread;
}

TSharedPtr<FHttpThread> FHttpThread::GetActive()
{
	std::lock_guard Guard(Published().Lock);
	return Published().Thread;
}

FHttpThread::~FHttpThread()
{
	if (Multi)
	{
		curl_multi_cleanup(Multi);
	}
}

void FHttpThread::Stop()
{
	{
		std::lock_guard Guard(Lock);
		if (bStopping)
		{
			return;
		}
		bStopping = true;
	}
	{
		std::lock_guard Guard(Published().Lock);
		if (Published().Thread.Get() == this)
		{
			Published().Thread.Reset();
		}
	}
	curl_multi_wakeup(Multi);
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

bool FHttpThread::Submit(const TSharedPtr<FHttpTransfer>& Transfer)
{
	{
		std::lock_guard Guard(Lock);
		if (bStopping)
		{
			return false;
		}
		Incoming.push_back(Transfer);
	}
	curl_multi_wakeup(Multi);
	return true;
}

void FHttpThread::Cancel(const TSharedPtr<FHttpTransfer>& Transfer)
{
	{
		std::lock_guard Guard(Lock);
		if (bStopping)
		{
			return;
		}
		CancelQueue.push_back(Transfer);
	}
	curl_multi_wakeup(Multi);
}

bool FHttpThread::RunOnThread(TFunction<void()>&& Task)
{
	{
		std::lock_guard Guard(Lock);
		if (bStopping)
		{
			return false;
		}
		TaskQueue.push_back(std::move(Task));
	}
	curl_multi_wakeup(Multi);
	return true;
}

bool FHttpThread::TakeQueued(std::vector<TSharedPtr<FHttpTransfer>>& Added, std::vector<TSharedPtr<FHttpTransfer>>& Cancelled,
	std::vector<TFunction<void()>>& Tasks)
{
	std::lock_guard Guard(Lock);
	Added.swap(Incoming);
	Cancelled.swap(CancelQueue);
	Tasks.swap(TaskQueue);
	return bStopping;
}

void FHttpThread::Run()
{
	std::vector<TSharedPtr<FHttpTransfer>> Added;
	std::vector<TSharedPtr<FHttpTransfer>> Cancelled;
	std::vector<TFunction<void()>> Tasks;
	for (;;)
	{
		const bool bStop = TakeQueued(Added, Cancelled, Tasks);
		for (const TSharedPtr<FHttpTransfer>& Transfer : Added)
		{
			if (Hosts.Admit(Transfer) && !StartTransfer(Transfer))
			{
				Complete(Transfer, true);
			}
		}
		for (const TSharedPtr<FHttpTransfer>& Transfer : Cancelled)
		{
			CancelTransfer(Transfer);
		}
		for (TFunction<void()>& Task : Tasks)
		{
			Task();
		}
		Added.clear();
		Cancelled.clear();
		Tasks.clear();
		if (bStop)
		{
			break;
		}
		int Running = 0;
		curl_multi_perform(Multi, &Running);
		ReadFinished();
		curl_multi_poll(Multi, nullptr, 0, 1000, nullptr);
	}
	CancelEverything();
}

bool FHttpThread::StartTransfer(const TSharedPtr<FHttpTransfer>& Transfer)
{
	if (!HttpCurl::Prepare(*Transfer))
	{
		return false;
	}
	if (curl_multi_add_handle(Multi, Transfer->Easy) != CURLM_OK)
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
	curl_multi_remove_handle(Multi, Easy);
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
		HttpCurl::Release(*Transfer);
		TSharedPtr<FHttpTransfer> Next = bAdmitted ? Hosts.Release(*Transfer) : nullptr;
		FHttpTransfer::FOnDone OnDone = std::move(Transfer->OnDone);
		OnDone(std::move(Transfer->Result));
		Transfer = Next && !StartTransfer(Next) ? Next : nullptr;
		bAdmitted = true;
	}
}

void FHttpThread::ReadFinished()
{
	int Left = 0;
	while (CURLMsg* Message = curl_multi_info_read(Multi, &Left))
	{
		if (Message->msg == CURLMSG_DONE)
		{
			Finish(Message->easy_handle, EHttpAttemptFailure::None, int(Message->data.result));
		}
	}
}
