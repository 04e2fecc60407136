// The HTTP worker: one thread that drives a libcurl multi handle on socket events (see
// HttpCurlEvents.h). Transfers handed to it are sent in parallel (at most
// Http.MaxConnectionsPerHost at once per host, the rest queued in order;
// connections are kept alive between transfers, and so are easy handles, per host); each one's
// OnDone runs on this thread when it ends. Tasks run on it in order. Another thread wakes the
// worker only when it sleeps (see HttpInbox.h). Stop cancels every transfer in flight (OnDone
// still runs once for each), runs the tasks that are queued and joins; afterwards everything
// handed to it is refused.
//
// Threads: Submit, Cancel, RunOnThread and GetActive on any thread; Start and Stop on the module's
// thread (never from inside an OnDone or a task, which run on the worker itself).
#pragma once

#include "HttpCurlEvents.h"
#include "HttpHandlePool.h"
#include "HttpHostQueue.h"
#include "HttpInbox.h"
#include "HttpTransfer.h"

#include <atomic>
#include <thread>
#include <unordered_map>

class FHttpThread
{
public:
	// Makes, starts and publishes the worker; null when its multi handle or epoll set cannot be made.
	static TSharedPtr<FHttpThread> Start();
	// The published worker, or null when none runs.
	static TSharedPtr<FHttpThread> GetActive();

	~FHttpThread();

	// Unpublishes the worker, cancels what is in flight and joins. Blocks until the thread ends.
	void Stop();
	// Hands a transfer to the worker. False (and nothing runs) once Stop has begun.
	bool Submit(const TSharedPtr<FHttpTransfer>& Transfer);
	// Aborts a submitted transfer; its OnDone runs with Cancelled unless it has already ended.
	void Cancel(const TSharedPtr<FHttpTransfer>& Transfer);
	// Runs Task on the worker thread. False (and Task does not run) once Stop has begun.
	bool RunOnThread(TFunction<void()>&& Task);
	// True on the worker thread itself.
	bool IsCurrentThread() const { return std::this_thread::get_id() == WorkerId.load(); }

private:
	explicit FHttpThread(int32 MaxPerHost);
	void Run();
	// Wakes the worker when the hand-over asked for it; true when something was queued.
	bool Handed(FHttpInbox::EHanded Result);
	void RunQueued(FHttpInboxBatch& Batch);
	// Hands an admitted transfer to libcurl; false when it could not start (its Result says why).
	bool StartTransfer(const TSharedPtr<FHttpTransfer>& Transfer);
	void CancelTransfer(const TSharedPtr<FHttpTransfer>& Transfer);
	void Finish(CURL* Easy, EHttpAttemptFailure Override, int CurlCode);
	// Runs an ended transfer's OnDone and starts what was waiting for its place.
	void Complete(TSharedPtr<FHttpTransfer> Transfer, bool bAdmitted);
	void ReadFinished();
	void CancelEverything();

	FHttpInbox Inbox;

	FHttpCurlEvents Events;
	FHttpHostQueue Hosts;
	FHttpHandlePool Handles;
	std::unordered_map<CURL*, TSharedPtr<FHttpTransfer>> Active;
	std::thread Worker;
	std::atomic<std::thread::id> WorkerId;
};
