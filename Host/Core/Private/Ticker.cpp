#include "Ticker.h"

#include "HostMutex.h"

#include <atomic>
#include <vector>

uint64 GFrameCounter = 0;

struct FTickerElement
{
	FTickerDelegate Delegate;
	float Delay = 0.0f;
	std::atomic<bool> bRemoved{ false };
	// Held while the callback runs. Recursive, so a callback that removes itself (or destroys
	// its object) on the ticking thread passes straight through.
	FRecursiveMutex ExecLock;
	double FireTime GUARDED_BY(ExecLock) = 0.0;

	// Before the element is shared no other thread can see it, and taking ExecLock here, under
	// the list lock, would order the two locks against a callback that adds a ticker.
	void SetFirstFireTime(double Time) NO_THREAD_SAFETY_ANALYSIS { FireTime = Time; }
};

using FElementList = std::vector<std::shared_ptr<FTickerElement>>;

struct FTSTicker::FState
{
	FMutex ListLock;
	double CurrentTime GUARDED_BY(ListLock) = 0.0;
	FElementList Active GUARDED_BY(ListLock);
	// Added since the last pass; they join Active at the start of the next one.
	FElementList Pending GUARDED_BY(ListLock);
};

namespace
{
	// Moves removed elements of List into Dropped, so that the caller destroys them (and the
	// delegates' captures) once the list lock is released.
	void TakeRemoved(FElementList& List, FElementList& Dropped)
	{
		std::erase_if(List, [&Dropped](std::shared_ptr<FTickerElement>& Element) {
			if (!Element->bRemoved.load())
			{
				return false;
			}
			Dropped.push_back(std::move(Element));
			return true;
		});
	}

	void Fire(FTickerElement& Element, double Now, float DeltaTime)
	{
		if (Element.bRemoved.load())
		{
			return;
		}
		const FRecursiveScopeLock Guard(Element.ExecLock);
		// Checked again under the lock: a remover on another thread sets the flag, then waits for
		// this lock, so once it holds it no further call may start.
		if (Element.bRemoved.load() || Element.FireTime > Now)
		{
			return;
		}
		const bool bKeep = Element.Delegate.IsBound() && Element.Delegate.Execute(DeltaTime);
		if (!bKeep)
		{
			Element.bRemoved.store(true);
			return;
		}
		Element.FireTime = Now + Element.Delay;
	}
}

bool FTSTicker::FDelegateHandle::IsValid() const
{
	const std::shared_ptr<FTickerElement> Pinned = Element.lock();
	return Pinned && !Pinned->bRemoved.load();
}

FTSTicker::FTSTicker() : State(std::make_unique<FState>())
{
}

FTSTicker::~FTSTicker() = default;

FTSTicker& FTSTicker::GetCoreTicker()
{
	// Never destroyed: objects in other libraries' statics remove themselves during teardown.
	static FTSTicker* Core = new FTSTicker;
	return *Core;
}

FTSTicker::FDelegateHandle FTSTicker::AddTicker(const FTickerDelegate& Delegate, float Delay)
{
	auto Element = std::make_shared<FTickerElement>();
	Element->Delegate = Delegate;
	Element->Delay = Delay < 0.0f ? 0.0f : Delay;
	FDelegateHandle Handle;
	Handle.Element = Element;

	FElementList Dropped;
	{
		const FScopeLock Guard(State->ListLock);
		Element->SetFirstFireTime(State->CurrentTime + Element->Delay);
		// Callbacks added and removed between passes would otherwise pile up until the next one.
		TakeRemoved(State->Pending, Dropped);
		State->Pending.push_back(std::move(Element));
	}
	return Handle;
}

void FTSTicker::RemoveTicker(FDelegateHandle Handle)
{
	const std::shared_ptr<FTickerElement> Element = Handle.Element.lock();
	if (!Element)
	{
		return;
	}
	Element->bRemoved.store(true);
	// Waits for a call in flight on another thread; on the calling thread the lock is recursive.
	const FRecursiveScopeLock Guard(Element->ExecLock);
}

void FTSTicker::Tick(float DeltaTime)
{
	FElementList Run;
	FElementList Dropped;
	double Now = 0.0;
	{
		const FScopeLock Guard(State->ListLock);
		State->CurrentTime += double(DeltaTime);
		Now = State->CurrentTime;
		TakeRemoved(State->Pending, Dropped);
		State->Active.insert(State->Active.end(), State->Pending.begin(), State->Pending.end());
		State->Pending.clear();
		Run = State->Active;
	}
	for (const std::shared_ptr<FTickerElement>& Element : Run)
	{
		Fire(*Element, Now, DeltaTime);
	}
	{
		const FScopeLock Guard(State->ListLock);
		TakeRemoved(State->Active, Dropped);
	}
	// Run and Dropped release their elements here, with no lock held.
}

FTSTickerObjectBase::FTSTickerObjectBase(float InDelay, FTSTicker& InTicker) : Ticker(InTicker), Delay(InDelay)
{
	BindTick(std::weak_ptr<const void>(), false);
}

FTSTickerObjectBase::~FTSTickerObjectBase()
{
	StopTicking();
}

void FTSTickerObjectBase::StopTicking()
{
	FTSTicker::RemoveTicker(Handle);
	Handle.Reset();
}

void FTSTickerObjectBase::BindTick(std::weak_ptr<const void> Owner, bool bOwned)
{
	StopTicking();
	if (!bOwned)
	{
		Handle = Ticker.AddTicker(FTickerDelegate::CreateLambda([this](float DeltaTime) { return Tick(DeltaTime); }), Delay);
		return;
	}
	Handle = Ticker.AddTicker(FTickerDelegate::CreateLambda([this, Owner = std::move(Owner)](float DeltaTime) {
		// The pin keeps the owner alive for the call; if it is the last one, the object is
		// destroyed here, on the ticking thread, after Tick has returned.
		const std::shared_ptr<const void> Pinned = Owner.lock();
		return Pinned ? Tick(DeltaTime) : false;
	}), Delay);
}
