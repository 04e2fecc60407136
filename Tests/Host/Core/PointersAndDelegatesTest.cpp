/*
 * Tests shared and weak pointers, and the delegates built on them. One tracked object reports its
 * own destruction through a flag held by the test, so each test can tell exactly when the last
 * owner lets go. Delegates bound to an object keep only a weak reference: they work while it lives
 * and turn unbound when it dies, without any call to unbind them.
 */
#include "HostCore.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace
{
	struct FBase
	{
		virtual ~FBase() = default;
		virtual int32 Kind() const { return 1; }
	};

	// The extra base lets the object hand out shared and weak pointers to itself that join the
	// existing count instead of starting a second one.
	struct FTracked : public FBase, public TSharedFromThis<FTracked>
	{
		explicit FTracked(bool& bInDestroyed) : bDestroyed(bInDestroyed) {}
		~FTracked() override { bDestroyed = true; }
		int32 Kind() const override { return 2; }

		int32 Add(int32 Value) { Calls += 1; return Total += Value; }
		int32 Read() const { return Total; }
		void Note(const FString& Text) { Last = Text; }

		// Refers to a variable outside the object, since it is read after the object is gone.
		bool& bDestroyed;
		int32 Calls = 0;
		int32 Total = 0;
		FString Last;
	};
}

TEST(PointersAndDelegatesTest, SharedAndWeakPointers)
{
	bool bDestroyed = false;
	TSharedPtr<FTracked> Shared = MakeShared<FTracked>(bDestroyed);
	TSharedPtr<FBase> AsBase = Shared;  // derived to base
	// The override answers through the base pointer, so both pointers refer to the same derived
	// object.
	EXPECT_EQ(AsBase->Kind(), 2);
	EXPECT_EQ(Shared.GetSharedReferenceCount(), 2);
	EXPECT_TRUE(AsBase == Shared);

	TSharedRef<FTracked> FromThis = Shared->AsShared();
	EXPECT_EQ(FromThis.Get(), Shared.Get());
	TWeakPtr<FTracked> Weak = Shared;
	TWeakPtr<FTracked> WeakFromThis = Shared->AsWeak();
	EXPECT_TRUE(Weak.Pin().IsValid());

	AsBase.Reset();
	{
		// A copy that ends with this block, adding an owner and taking it away again.
		TSharedRef<FTracked> Dropped = FromThis;
	}
	Shared.Reset();
	EXPECT_FALSE(bDestroyed);  // FromThis still owns it
	// The new object shares the same flag but doesn't clear it, so the flag turns true through the
	// old object's destructor.
	FromThis = MakeShared<FTracked>(bDestroyed);  // the last owner moves on
	EXPECT_TRUE(bDestroyed);
	EXPECT_FALSE(Weak.IsValid());
	EXPECT_FALSE(Weak.Pin().IsValid());
	EXPECT_FALSE(WeakFromThis.Pin().IsValid());
	EXPECT_TRUE(Shared == nullptr);
}

TEST(PointersAndDelegatesTest, CountsAreSafeAcrossThreads)
{
	bool bDestroyed = false;
	TSharedPtr<FTracked> Shared = MakeShared<FTracked>(bDestroyed);
	const TWeakPtr<FTracked> Weak = Shared;
	std::vector<std::thread> Threads;
	for (int32 Thread = 0; Thread < 8; ++Thread)
	{
		// Captured by value, so each thread holds its own owner and the object can't die while the
		// loops run.
		Threads.emplace_back([Shared, Weak] {
			for (int32 Round = 0; Round < 20000; ++Round)
			{
				TSharedPtr<FTracked> Copy = Shared;
				TSharedPtr<FTracked> Pinned = Weak.Pin();
			}
		});
	}
	for (std::thread& Thread : Threads)
	{
		Thread.join();
	}
	// A lost or doubled count update among the threads would leave a number other than 1, or
	// destroy the object early.
	EXPECT_EQ(Shared.GetSharedReferenceCount(), 1);
	Shared.Reset();
	EXPECT_TRUE(bDestroyed);
}

TEST(PointersAndDelegatesTest, LambdaDelegates)
{
	TDelegate<int32(int32, int32)> Unbound;
	EXPECT_FALSE(Unbound.IsBound());
	TDelegate<void(int32)> UnboundVoid;
	EXPECT_FALSE(UnboundVoid.ExecuteIfBound(1));

	int32 Seen = 0;
	auto Sum = TDelegate<int32(int32, int32)>::CreateLambda([&Seen](int32 A, int32 B) { Seen = A; return A + B; });
	EXPECT_TRUE(Sum.IsBound());
	EXPECT_EQ(Sum.Execute(2, 3), 5);
	// The copy has its own binding but the same captured reference: calling it changes Seen, while
	// unbinding it leaves the original bound.
	auto Copy = Sum;
	EXPECT_EQ(Copy.Execute(4, 4), 8);
	EXPECT_EQ(Seen, 4);
	Copy.Unbind();
	EXPECT_FALSE(Copy.IsBound());
	EXPECT_TRUE(Sum.IsBound());

	TFunction<int32()> Function = [] { return 7; };
	EXPECT_EQ(Function(), 7);
}

TEST(PointersAndDelegatesTest, DelegatesBoundThroughAWeakReferenceStopWithTheirObject)
{
	bool bDestroyed = false;
	TSharedPtr<FTracked> Object = MakeShared<FTracked>(bDestroyed);
	auto Add = TDelegate<int32(int32)>::CreateSP(Object, &FTracked::Add);
	// Also covers a shared reference as the target and a const method.
	auto Read = TDelegate<int32()>::CreateSP(Object.ToSharedRef(), &FTracked::Read);
	auto Note = TDelegate<void(const FString&)>::CreateSP(Object, &FTracked::Note);
	int32 LambdaRuns = 0;
	auto Weak = TDelegate<void()>::CreateWeakLambda(Object, [&LambdaRuns] { ++LambdaRuns; });

	EXPECT_EQ(Add.Execute(5), 5);
	EXPECT_TRUE(Add.ExecuteIfBound(2));
	// 5 from Execute and 2 from ExecuteIfBound add up to 7, so both calls reached the same object.
	EXPECT_EQ(Read.Execute(), 7);
	EXPECT_TRUE(Note.ExecuteIfBound(TEXT("hello")));
	EXPECT_EQ(Object->Last.ToUTF8(), "hello");
	EXPECT_TRUE(Weak.ExecuteIfBound());
	EXPECT_EQ(Object.GetSharedReferenceCount(), 1);  // delegates do not own their object

	Object.Reset();
	EXPECT_TRUE(bDestroyed);
	for (bool bBound : { Add.IsBound(), Read.IsBound(), Note.IsBound(), Weak.IsBound() })
	{
		EXPECT_FALSE(bBound);
	}
	EXPECT_FALSE(Add.ExecuteIfBound(1));
	EXPECT_FALSE(Note.ExecuteIfBound(TEXT("late")));
	EXPECT_FALSE(Weak.ExecuteIfBound());
	// Still 1 from the call made while the object lived, so the late call didn't run the lambda.
	EXPECT_EQ(LambdaRuns, 1);
	EXPECT_EQ(Add.Execute(1), 0);  // a dead target gives the default result, never a crash
}
