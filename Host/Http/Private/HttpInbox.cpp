/*
 * Every operation is one short critical section under Lock. The Add calls append and let Queue
 * decide about the wake-up, while the worker drains by swapping whole vectors, so threads handing
 * over work wait only briefly.
 */
#include "HttpInbox.h"

#include <utility>

FHttpInbox::EHanded FHttpInbox::Queue()
{
	// Only the first hand-over after the worker went to sleep wakes it.
	return std::exchange(bSleeping, false) ? EHanded::QueuedWake : EHanded::Queued;
}

FHttpInbox::EHanded FHttpInbox::AddTransfer(const TSharedPtr<FHttpTransfer>& Transfer)
{
	const FScopeLock Guard(Lock);
	if (bClosed)
	{
		return EHanded::Refused;
	}
	Queued.Added.push_back(Transfer);
	return Queue();
}

FHttpInbox::EHanded FHttpInbox::AddCancel(const TSharedPtr<FHttpTransfer>& Transfer)
{
	const FScopeLock Guard(Lock);
	if (bClosed)
	{
		return EHanded::Refused;
	}
	Queued.Cancelled.push_back(Transfer);
	return Queue();
}

FHttpInbox::EHanded FHttpInbox::AddTask(TFunction<void()>&& Task)
{
	const FScopeLock Guard(Lock);
	if (bClosed)
	{
		return EHanded::Refused;
	}
	Queued.Tasks.push_back(std::move(Task));
	return Queue();
}

// What was queued before closing stays for the next Take.
bool FHttpInbox::Close()
{
	const FScopeLock Guard(Lock);
	return !std::exchange(bClosed, true);
}

bool FHttpInbox::Take(FHttpInboxBatch& Batch)
{
	const FScopeLock Guard(Lock);
	bSleeping = false;
	// Batch's vectors become the new queues here, so anything left in them would be handed out
	// again as new work.
	Batch.Added.swap(Queued.Added);
	Batch.Cancelled.swap(Queued.Cancelled);
	Batch.Tasks.swap(Queued.Tasks);
	return bClosed;
}

bool FHttpInbox::MaySleep()
{
	const FScopeLock Guard(Lock);
	bSleeping = !bClosed && Queued.Added.empty() && Queued.Cancelled.empty() && Queued.Tasks.empty();
	return bSleeping;
}
