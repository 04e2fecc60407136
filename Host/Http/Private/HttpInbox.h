// What other threads hand to the HTTP worker (transfers to start, transfers to cancel, tasks), and
// whether the one handing it over must wake the worker. The worker marks itself sleeping only
// after seeing the inbox empty, under the same lock that every hand-over takes, so a hand-over
// either finds the worker awake (it will look again before sleeping) or asks for exactly one
// wake-up; a burst of hand-overs while the worker is busy costs no wake-up at all.
//
// Threads: Add* and Close on any thread; Take and MaySleep on the worker only.
#pragma once

#include "HostMutex.h"
#include "HttpTransfer.h"

#include <vector>

struct FHttpInboxBatch
{
	std::vector<TSharedPtr<FHttpTransfer>> Added;
	std::vector<TSharedPtr<FHttpTransfer>> Cancelled;
	std::vector<TFunction<void()>> Tasks;
};

class FHttpInbox
{
public:
	enum class EHanded : uint8
	{
		Refused,    // closed: nothing was queued
		Queued,     // the worker is awake and will see it
		QueuedWake, // the worker sleeps: the caller must wake it
	};

	EHanded AddTransfer(const TSharedPtr<FHttpTransfer>& Transfer);
	EHanded AddCancel(const TSharedPtr<FHttpTransfer>& Transfer);
	EHanded AddTask(TFunction<void()>&& Task);
	// Refuses every later hand-over. False when it was closed already.
	bool Close();

	// Moves everything queued into Batch (whose vectors must be empty); true once closed.
	bool Take(FHttpInboxBatch& Batch);
	// True when the inbox is open and empty; the worker then counts as sleeping until its next Take.
	bool MaySleep();

private:
	// What a hand-over that was queued tells its caller.
	EHanded Queue() REQUIRES(Lock);

	FMutex Lock;
	FHttpInboxBatch Queued GUARDED_BY(Lock);
	bool bClosed GUARDED_BY(Lock) = false;
	bool bSleeping GUARDED_BY(Lock) = false;
};
