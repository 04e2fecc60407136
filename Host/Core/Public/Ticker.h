// The frame ticker: callbacks that run on each Tick pass, each no sooner than its delay after it
// was added or last ran. A callback that returns false, or whose delegate is no longer bound, is
// removed. The core ticker is the one the host loop ticks once per frame; GFrameCounter counts
// the frames.
//
// Threads: AddTicker and RemoveTicker may be called on any thread, also from inside a callback;
// a callback added during a pass first runs on the next one. Tick runs on one thread at a time,
// with no ticker lock held while callbacks run. RemoveTicker returns only once the callback is not
// running on another thread (it blocks for an in-flight call), and never waits for a call on its
// own thread, so a callback may remove itself or destroy its object. Do not hold a lock that the
// callback takes while calling RemoveTicker.
#pragma once

#include "Delegate.h"
#include "HostCoreApi.h"

#include <memory>

using FTickerDelegate = TDelegate<bool(float)>;

struct FTickerElement;

class HOSTCORE_API FTSTicker
{
public:
	// Names one added callback; empty by default. Copies name the same callback.
	class HOSTCORE_API FDelegateHandle
	{
	public:
		FDelegateHandle() = default;
		// True while the callback is still registered.
		bool IsValid() const;
		void Reset() { Element.reset(); }

	private:
		friend class FTSTicker;
		std::weak_ptr<FTickerElement> Element;
	};

	FTSTicker();
	~FTSTicker();
	FTSTicker(const FTSTicker&) = delete;
	FTSTicker& operator=(const FTSTicker&) = delete;

	// The process's core ticker (never destroyed).
	static FTSTicker& GetCoreTicker();

	// Adds a callback that runs once Delay seconds of ticks have passed, then every Delay seconds
	// (every pass for 0) while it returns true. The ticker keeps a copy of the delegate.
	FDelegateHandle AddTicker(const FTickerDelegate& Delegate, float Delay = 0.0f);
	// Removes the callback; an empty or stale handle is ignored. Blocks while the callback runs
	// on another thread; after it returns the callback is never called again.
	static void RemoveTicker(FDelegateHandle Handle);
	// One pass: advances the ticker's time by DeltaTime and runs every callback that is due.
	void Tick(float DeltaTime);

private:
	struct FState;
	std::unique_ptr<FState> State;
};

// Base of an object that ticks for as long as it lives: registered by the constructor, removed
// by the destructor (safe from inside its own Tick, and waiting for an in-flight Tick on another
// thread). A derived destructor runs before the base one, so an object destroyed on another
// thread than the ticker's calls StopTicking() first in its own destructor, or, when it is owned
// by a thread-safe shared pointer, calls SetTickOwner once so that Tick only runs while the
// owner can be pinned (its destruction then never overlaps a Tick). Make objects on the ticker's
// thread: a Tick may come as soon as this base is constructed.
class HOSTCORE_API FTSTickerObjectBase
{
public:
	explicit FTSTickerObjectBase(float Delay = 0.0f, FTSTicker& Ticker = FTSTicker::GetCoreTicker());
	virtual ~FTSTickerObjectBase();
	FTSTickerObjectBase(const FTSTickerObjectBase&) = delete;
	FTSTickerObjectBase& operator=(const FTSTickerObjectBase&) = delete;

	// Called on each due pass; return false to stop ticking.
	virtual bool Tick(float DeltaTime) = 0;

	// Stops ticking now (as RemoveTicker does); later calls do nothing.
	void StopTicking();
	// From now on Tick runs only while Owner (the shared pointer owning this object) can be
	// pinned; the pin is held during each Tick. The delay starts again.
	template <typename T, ESPMode Mode>
	void SetTickOwner(const TSharedPtr<T, Mode>& Owner) { BindTick(std::weak_ptr<const void>(Owner.GetStd()), true); }
	template <typename T, ESPMode Mode>
	void SetTickOwner(const TSharedRef<T, Mode>& Owner) { BindTick(std::weak_ptr<const void>(Owner.GetStd()), true); }

private:
	void BindTick(std::weak_ptr<const void> Owner, bool bOwned);

	FTSTicker& Ticker;
	float Delay;
	FTSTicker::FDelegateHandle Handle;
};

// Frames run by the host loop (it adds 1 per frame, on the ticker's thread).
extern HOSTCORE_API uint64 GFrameCounter;
