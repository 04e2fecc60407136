#include "HttpInbox.h"

#include <utility>

template <typename FPush>
FHttpInbox::EHanded FHttpInbox::Add(FPush&& Push)
{
	std::lock_guard Guard(Lock);
	if (bClosed)
	{
		return EHanded::Refused;
	}
	Push();
	// Only the first hand-over after the worker went to sleep wakes it.
	return std::exchange(bSleeping, false) ? EHanded::QueuedWake : EHanded::Queued;
}

FHttpInbox::EHanded FHttpInbox::AddTransfer(const TSharedPtr<FHttpTransfer>& Transfer)
{
	return Add([&]() { Queued.Added.push_back(Transfer); });
}

FHttpInbox::EHanded FHttpInbox::AddCancel(const TSharedPtr<FHttpTransfer>& Transfer)
{
	return Add([&]() { Queued.Cancelled.push_back(Transfer); });
}

FHttpInbox::EHanded FHttpInbox::AddTask(TFunction<void()>&& Task)
{
	return Add([&]() { Queued.Tasks.push_back(std::move(Task)); });
}

bool FHttpInbox::Close()
{
	std::lock_guard Guard(Lock);
	return !std::exchange(bClosed, true);
}

bool FHttpInbox::Take(FHttpInboxBatch& Batch)
{
	std::lock_guard Guard(Lock);
	bSleeping = false;
	Batch.Added.swap(Queued.Added);
	Batch.Cancelled.swap(Queued.Cancelled);
	Batch.Tasks.swap(Queued.Tasks);
	return bClosed;
}

bool FHttpInbox::MaySleep()
{
	std::lock_guard Guard(Lock);
	bSleeping = !bClosed && Queued.Added.empty() && Queued.Cancelled.empty() && Queued.Tasks.empty();
	return bSleeping;
}
