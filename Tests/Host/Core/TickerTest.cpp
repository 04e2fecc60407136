/*
 * Drives a ticker that calls registered delegates and objects once their delay has passed; time is
 * advanced by hand through Tick, so delays do not depend on the clock. The first tests tick on the
 * test thread and count calls while callbacks are added, removed or lose their object. The later
 * ones tick on a second thread while this one removes or destroys callbacks, and check that no
 * call runs once removal or destruction has finished.
 */
#include "HostCore.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace
{
	// Spins until Condition holds; false after 20 s, so a broken ticker fails instead of hanging.
	template <typename F>
	bool WaitUntil(F Condition)
	{
		const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
		while (!Condition())
		{
			if (std::chrono::steady_clock::now() > Deadline)
			{
				return false;
			}
			std::this_thread::yield();
		}
		return true;
	}

	// Ticks a ticker on its own thread, as fast as it can, until destroyed.
	class FTickerThread
	{
	public:
		explicit FTickerThread(FTSTicker& Ticker)
			: Thread([this, &Ticker] {
				while (!bStop.load())
				{
					Ticker.Tick(0.001f);
					Passes.fetch_add(1);
				}
			})
		{
		}
		~FTickerThread()
		{
			bStop.store(true);
			Thread.join();
		}
		// Waits for two more whole passes, so that every pass begun before the call has ended.
		bool WaitForPasses()
		{
			// Passes counts finished passes. If it reads 10, the eleventh may already be under
			// way, but the twelfth begins after this call, so reaching 12 means the eleventh is
			// over too.
			const uint64 Target = Passes.load() + 2;
			return WaitUntil([&] { return Passes.load() >= Target; });
		}

	private:
		// Thread is declared last because members are built in order: its body uses both atomics
		// as soon as it starts.
		std::atomic<bool> bStop{ false };
		std::atomic<uint64> Passes{ 0 };
		std::thread Thread;
	};

	struct FCounter
	{
		int32 Calls = 0;
		bool Tick(float) { ++Calls; return true; }
	};

	class FCountingObject : public FTSTickerObjectBase
	{
	public:
		using FTSTickerObjectBase::FTSTickerObjectBase;
		bool Tick(float) override { ++Calls; return true; }
		int32 Calls = 0;
	};
}

TEST(TickerTest, DelaysAndCallbacksThatReturnFalse)
{
	FTSTicker Ticker;
	int32 EveryPass = 0, Delayed = 0, Once = 0;
	float LastDelta = -1.0f;
	Ticker.AddTicker(FTickerDelegate::CreateLambda([&](float Delta) { ++EveryPass; LastDelta = Delta; return true; }));
	Ticker.AddTicker(FTickerDelegate::CreateLambda([&](float) { ++Delayed; return true; }), 1.0f);
	const FTSTicker::FDelegateHandle OnceHandle = Ticker.AddTicker(FTickerDelegate::CreateLambda([&](float) { ++Once; return false; }));
	EXPECT_TRUE(OnceHandle.IsValid());

	// A delay counts from the pass that made the last call, not from the time it was due: called
	// at 1.25 instead of 1.0, it is next due at 2.25 and not 2.0. The steps are exact in binary,
	// so the sum meets 2.25 without rounding.
	struct { float Delta; int32 EveryPass, Delayed, Once; } Steps[] = {
		{ 0.5f, 1, 0, 1 },   // t = 0.5
		{ 0.25f, 2, 0, 1 },  // 0.75
		{ 0.5f, 3, 1, 1 },   // 1.25: the delay has passed; next due at 2.25
		{ 0.5f, 4, 1, 1 },   // 1.75
		{ 0.5f, 5, 2, 1 },   // 2.25: due exactly
		{ 0.0f, 6, 2, 1 },   // a pass of no time still runs every-pass callbacks
	};
	for (int32 Step = 0; Step < int32(std::size(Steps)); ++Step)
	{
		Ticker.Tick(Steps[Step].Delta);
		EXPECT_EQ(EveryPass, Steps[Step].EveryPass) << Step;
		EXPECT_EQ(Delayed, Steps[Step].Delayed) << Step;
		EXPECT_EQ(Once, Steps[Step].Once) << Step;
	}
	EXPECT_EQ(LastDelta, 0.0f);
	EXPECT_FALSE(OnceHandle.IsValid());
	FTSTicker::RemoveTicker(OnceHandle);  // stale and empty handles are ignored
	FTSTicker::RemoveTicker(FTSTicker::FDelegateHandle());
}

TEST(TickerTest, UnboundAndDeadDelegatesAreDropped)
{
	FTSTicker Ticker;
	const FTSTicker::FDelegateHandle Unbound = Ticker.AddTicker(FTickerDelegate());
	TSharedPtr<FCounter> Object = MakeShared<FCounter>();
	// CreateSP holds the object weakly, so registering it does not keep it alive and the Reset
	// below destroys it.
	const FTSTicker::FDelegateHandle Weak = Ticker.AddTicker(FTickerDelegate::CreateSP(Object, &FCounter::Tick));
	Ticker.Tick(0.1f);
	EXPECT_FALSE(Unbound.IsValid());
	EXPECT_EQ(Object->Calls, 1);
	EXPECT_TRUE(Weak.IsValid());
	Object.Reset();
	Ticker.Tick(0.1f);
	EXPECT_FALSE(Weak.IsValid());
}

TEST(TickerTest, ObjectBaseUsesTheCoreTickerAndItsDelay)
{
	EXPECT_EQ(&FTSTicker::GetCoreTicker(), &FTSTicker::GetCoreTicker());
	FCountingObject Object(0.5f);
	FTSTicker::GetCoreTicker().Tick(0.25f);
	EXPECT_EQ(Object.Calls, 0);
	FTSTicker::GetCoreTicker().Tick(0.25f);
	EXPECT_EQ(Object.Calls, 1);
}

TEST(TickerTest, CallbacksAddedOrRemovedDuringAPass)
{
	FTSTicker Ticker;
	int32 Added = 0, Victim = 0, SelfRemoving = 0;
	bool bAddedOne = false;
	// Both handles are captured by reference and filled in later, so the callbacks see the values
	// they have when Tick runs.
	FTSTicker::FDelegateHandle VictimHandle, SelfHandle;
	Ticker.AddTicker(FTickerDelegate::CreateLambda([&](float) {
		if (!bAddedOne)
		{
			bAddedOne = true;
			Ticker.AddTicker(FTickerDelegate::CreateLambda([&](float) { ++Added; return true; }));
		}
		// Runs before the victim, which was added later, so the removal must take effect on the
		// pass already under way. On the second pass the handle is stale and nothing happens.
		FTSTicker::RemoveTicker(VictimHandle);
		return true;
	}));
	VictimHandle = Ticker.AddTicker(FTickerDelegate::CreateLambda([&](float) { ++Victim; return true; }));
	SelfHandle = Ticker.AddTicker(FTickerDelegate::CreateLambda([&](float) {
		++SelfRemoving;
		FTSTicker::RemoveTicker(SelfHandle);  // must not wait for itself
		return true;
	}));

	Ticker.Tick(0.1f);
	EXPECT_EQ(Victim, 0);        // removed earlier in the same pass
	EXPECT_EQ(Added, 0);         // joins on the next pass
	EXPECT_EQ(SelfRemoving, 1);
	Ticker.Tick(0.1f);
	EXPECT_EQ(Added, 1);
	EXPECT_EQ(SelfRemoving, 1);
	EXPECT_EQ(Victim, 0);
}

namespace
{
	class FSelfDeleting : public FTSTickerObjectBase
	{
	public:
		FSelfDeleting(FTSTicker& Ticker, int32& InCalls) : FTSTickerObjectBase(0.0f, Ticker), Calls(InCalls) {}
		bool Tick(float) override
		{
			++Calls;
			// The base destructor runs inside the very call it would otherwise wait for, so
			// waiting here would never end. Calls is raised first, as no member may be used after
			// this.
			delete this;
			return true;
		}
		int32& Calls;
	};

	class FOwnedObject : public FTSTickerObjectBase
	{
	public:
		FOwnedObject(FTSTicker& Ticker, TSharedPtr<FOwnedObject>& InLastReference, bool& bInDestroyed)
			: FTSTickerObjectBase(0.0f, Ticker), LastReference(InLastReference), bDestroyed(bInDestroyed) {}
		~FOwnedObject() override { bDestroyed = true; }
		bool Tick(float) override
		{
			++Calls;
			LastReference.Reset();  // now only the ticker's pin keeps this object alive
			return true;
		}
		TSharedPtr<FOwnedObject>& LastReference;
		bool& bDestroyed;
		int32 Calls = 0;
	};
}

TEST(TickerTest, ObjectsMayEndInsideTheirOwnTick)
{
	FTSTicker Ticker;
	int32 Calls = 0;
	new FSelfDeleting(Ticker, Calls);
	bool bDestroyed = false;
	// Owned is passed to its own initializer; this works because the constructor binds the
	// reference and does not read the pointer, which is first used in Tick.
	TSharedPtr<FOwnedObject> Owned = MakeShared<FOwnedObject>(Ticker, Owned, bDestroyed);
	// Called after construction, when a shared pointer exists. The ticker pins the object during a
	// call but must not hold it between calls, or bDestroyed would stay false.
	Owned->SetTickOwner(Owned);

	Ticker.Tick(0.1f);
	EXPECT_EQ(Calls, 1);
	EXPECT_TRUE(bDestroyed);  // destroyed by the ticker dropping its pin, after its Tick returned
	EXPECT_FALSE(Owned.IsValid());
	Ticker.Tick(0.1f);
	Ticker.Tick(0.1f);
	EXPECT_EQ(Calls, 1);
}

namespace
{
	// Shared with FBlockingObject through statics, since the test reads them after the object has gone.
	std::atomic<bool> GTickEntered{ false };
	std::atomic<bool> GDestructorEntered{ false };
	std::atomic<bool> GTickReturned{ false };

	class FBlockingObject : public FTSTickerObjectBase
	{
	public:
		explicit FBlockingObject(FTSTicker& Ticker) : FTSTickerObjectBase(0.0f, Ticker) {}
		// This body runs before the base destructor, which does the waiting. Raising the flag here
		// lets Tick go on once destruction has begun, so the two are sure to overlap.
		~FBlockingObject() override { GDestructorEntered.store(true); }
		bool Tick(float) override
		{
			GTickEntered.store(true);
			WaitUntil([] { return GDestructorEntered.load(); });
			// Keeps the call in flight a little longer, so a destructor that did not wait would
			// finish first.
			std::this_thread::sleep_for(std::chrono::milliseconds(20));
			GTickReturned.store(true);
			return true;
		}
	};
}

TEST(TickerTest, DestructorWaitsForAnInFlightTickOnAnotherThread)
{
	FTSTicker Ticker;
	FBlockingObject* Object = new FBlockingObject(Ticker);
	std::thread TickingThread([&] { Ticker.Tick(0.1f); });
	ASSERT_TRUE(WaitUntil([] { return GTickEntered.load(); }));
	delete Object;
	EXPECT_TRUE(GTickReturned.load());
	TickingThread.join();
}

TEST(TickerTest, RemovalFromAnotherThreadIsFinalUnderLoad)
{
	FTSTicker Ticker;
	std::atomic<int32> LateCalls{ 0 };
	FTickerThread Thread(Ticker);
	for (int32 Round = 0; Round < 2000; ++Round)
	{
		auto bRemoved = std::make_shared<std::atomic<bool>>(false);
		auto Calls = std::make_shared<std::atomic<int32>>(0);
		const FTSTicker::FDelegateHandle Handle = Ticker.AddTicker(FTickerDelegate::CreateLambda([bRemoved, Calls, &LateCalls](float) {
			LateCalls.fetch_add(bRemoved->load() ? 1 : 0);
			Calls->fetch_add(1);
			return true;
		}));
		// Even rounds remove the callback at once, perhaps before its first call; odd rounds wait
		// until it has run.
		if (Round % 2 == 1)
		{
			ASSERT_TRUE(WaitUntil([&] { return Calls->load() > 0; }));  // remove it while it runs every pass
		}
		FTSTicker::RemoveTicker(Handle);
		// Set after RemoveTicker has returned, not before: a call that was still allowed to finish
		// would otherwise count as late.
		bRemoved->store(true);
	}
	ASSERT_TRUE(Thread.WaitForPasses());
	EXPECT_EQ(LateCalls.load(), 0);
}

namespace
{
	struct FLoadState
	{
		// The vector gets its full size here because atomics cannot be moved, which growing it
		// would require.
		explicit FLoadState(int32 Count) : Destroyed(size_t(Count)) {}
		std::vector<std::atomic<bool>> Destroyed;
		std::atomic<int32> Ticks{ 0 };
		std::atomic<int32> Violations{ 0 };
	};

	// Ticks over its own heap data. StopsFirst: the destructor stops ticking before anything
	// else; otherwise it is owned by a shared pointer and relies on SetTickOwner.
	class FWorker : public FTSTickerObjectBase
	{
	public:
		FWorker(FTSTicker& Ticker, FLoadState& InState, int32 InIndex, bool bInStopsFirst)
			: FTSTickerObjectBase(0.0f, Ticker), State(InState), Index(InIndex), bStopsFirst(bInStopsFirst), Data(32, 0) {}
		~FWorker() override
		{
			if (bStopsFirst)
			{
				// Derived members are destroyed before the base destructor runs, so waiting there
				// would be too late for a Tick that is using Data.
				StopTicking();
			}
			State.Destroyed[size_t(Index)].store(true);
		}
		bool Tick(float) override
		{
			State.Violations.fetch_add(State.Destroyed[size_t(Index)].load() ? 1 : 0);
			for (int32& Value : Data)
			{
				++Value;
			}
			State.Ticks.fetch_add(1);
			return true;
		}

	private:
		FLoadState& State;
		int32 Index;
		bool bStopsFirst;
		std::vector<int32> Data;
	};
}

TEST(TickerTest, ObjectsDestroyedOnAnotherThreadWhileTicking)
{
	constexpr int32 Count = 200;
	FTSTicker Ticker;
	FLoadState State(2 * Count);
	std::vector<FWorker*> Plain;
	std::vector<TSharedPtr<FWorker>> Shared;
	for (int32 Index = 0; Index < Count; ++Index)
	{
		Plain.push_back(new FWorker(Ticker, State, Index, true));
		Shared.push_back(MakeShared<FWorker>(Ticker, State, Count + Index, false));
		Shared.back()->SetTickOwner(Shared.back());
	}

	FTickerThread Thread(Ticker);
	ASSERT_TRUE(WaitUntil([&] { return State.Ticks.load() >= 4 * Count; }));
	for (int32 Index = 0; Index < Count; ++Index)
	{
		delete Plain[size_t(Index)];
		// If a call has the worker pinned, this drops just the test's reference and the ticker
		// thread destroys the worker after the call.
		Shared[size_t(Index)].Reset();
		if (Index % 16 == 0)
		{
			ASSERT_TRUE(Thread.WaitForPasses());
		}
	}
	// Gives such a pinned worker time to be destroyed before the flags are read.
	ASSERT_TRUE(Thread.WaitForPasses());
	EXPECT_EQ(State.Violations.load(), 0);
	for (const std::atomic<bool>& bDestroyed : State.Destroyed)
	{
		EXPECT_TRUE(bDestroyed.load());
	}
}
