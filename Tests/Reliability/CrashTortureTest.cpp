// Crash torture: a thousand writer processes killed with SIGKILL at random moments while they write
// their property stores. Every store that exists afterwards must load and hold a state its writer
// could have left: each key at one of the values the pattern gave it, in the pattern's order.
#include "ChildProcess.h"
#include "StoreTorturePattern.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

namespace
{
	constexpr int32 ChildCount = 1000;
	// Children alive at once; they share the machine's cores while the parent checks the last batch.
	constexpr int32 BatchSize = 16;

	// The iteration that the key at Position (0-3 counters, then Wide, Real, Text, Flag) holds when
	// it holds iteration N or N-1: 0 for an absent key, -1 for a value of neither.
	int64 IterationOf(const FAnalyticsPropertyStore& Store, int32 Position, uint32 N)
	{
		using namespace StoreTorture;
		const uint32 Candidates[] = { N, N - 1 };
		for (const uint32 M : Candidates)
		{
			bool bMatch = false;
			if (Position < 4)
			{
				uint32 Value = 0;
				bMatch = Store.Get(CounterKey(Position), Value) == FAnalyticsPropertyStore::Success && Value == M;
			}
			else if (Position == 4)
			{
				int64 Value = 0;
				bMatch = Store.Get(TEXT("Wide"), Value) == FAnalyticsPropertyStore::Success && Value == WideFor(M);
			}
			else if (Position == 5)
			{
				double Value = 0.0;
				bMatch = Store.Get(TEXT("Real"), Value) == FAnalyticsPropertyStore::Success && Value == RealFor(M);
			}
			else if (Position == 6)
			{
				FString Value;
				bMatch = Store.Get(TEXT("Text"), Value) == FAnalyticsPropertyStore::Success && Value.Equals(TextFor(M), ESearchCase::CaseSensitive);
			}
			else
			{
				bool Value = false;
				bMatch = Store.Get(TEXT("Flag"), Value) == FAnalyticsPropertyStore::Success && Value == (M % 2 == 0);
			}
			if (M == 0)
			{
				static const TCHAR* const Names[] = { TEXT("Wide"), TEXT("Real"), TEXT("Text"), TEXT("Flag") };
				bMatch = !Store.Contains(Position < 4 ? CounterKey(Position) : FString(Names[Position - 4]));
			}
			if (bMatch)
			{
				return M;
			}
		}
		return -1;
	}

	// Empty when Store holds a state that a writer killed during (or after) iteration N leaves, N
	// being the value of Counter0; else what is wrong.
	std::string CheckStore(const FAnalyticsPropertyStore& Store, uint32& OutN)
	{
		using namespace StoreTorture;
		OutN = 0;
		if (!Store.Contains(CounterKey(0)))
		{
			return Store.Num() == 0 ? std::string() : "keys without Counter0";
		}
		if (Store.Get(CounterKey(0), OutN) != FAnalyticsPropertyStore::Success || OutN == 0)
		{
			return "Counter0 is not an iteration number";
		}
		const uint32 N = OutN;
		int32 Present = 0;
		bool bCutPassed = false;
		for (int32 Position = 0; Position < 8; ++Position)
		{
			const int64 Iteration = IterationOf(Store, Position, N);
			if (Iteration < 0 || (bCutPassed && Iteration == N))
			{
				return "key " + std::to_string(Position) + " is torn or out of order at iteration " + std::to_string(N);
			}
			bCutPassed = bCutPassed || Iteration != N;
			Present += Iteration > 0 ? 1 : 0;
		}
		// Steps below N were all written; the step of N itself only after Flag.
		for (uint32 Step = 1; Step * StepEvery <= N; ++Step)
		{
			uint64 Value = 0;
			const FAnalyticsPropertyStore::EStatus Status = Store.Get(StepKey(Step), Value);
			if (Step * StepEvery == N && Status == FAnalyticsPropertyStore::NotFound)
			{
				// The step of iteration N comes after Flag: absent when the kill came before it.
				continue;
			}
			if (Step * StepEvery == N && bCutPassed)
			{
				return "the step of iteration " + std::to_string(N) + " is there before the keys written ahead of it";
			}
			if (Status != FAnalyticsPropertyStore::Success || Value != uint64(Step) * StepEvery)
			{
				return "step " + std::to_string(Step) + " is missing or torn at iteration " + std::to_string(N);
			}
			++Present;
		}
		return Store.Num() == Present ? std::string() : "the store holds keys the writer never wrote";
	}

	// The random moment of the kill: what the test measures is the state it leaves, not the time.
	void KillAtRandomMoment(FChildProcess& Writer, std::mt19937& Random, uint32 MaxMicroseconds)
	{
		std::this_thread::sleep_for(std::chrono::microseconds(Random() % MaxMicroseconds));
		Writer.Kill(SIGKILL);
	}

	struct FTortureFigures
	{
		int32 Killed = 0;
		int32 Loaded = 0;
		int32 NeverCreated = 0;
		int32 LoadFailures = 0;
		int32 Torn = 0;
		uint32 MaxIterations = 0;
		uint64 SumIterations = 0;
		std::vector<std::string> Problems;
	};

	void CheckLeftStore(const FString& Path, FTortureFigures& Figures)
	{
		if (!std::filesystem::exists(Path.ToUTF8()))
		{
			// Killed before Create renamed its finished file into place.
			++Figures.NeverCreated;
			return;
		}
		FAnalyticsPropertyStore Store;
		if (!Store.Load(Path))
		{
			++Figures.LoadFailures;
			Figures.Problems.push_back(Path.ToUTF8() + ": does not load");
			return;
		}
		++Figures.Loaded;
		uint32 N = 0;
		const std::string Problem = CheckStore(Store, N);
		if (!Problem.empty())
		{
			++Figures.Torn;
			Figures.Problems.push_back(Path.ToUTF8() + ": " + Problem);
		}
		Figures.MaxIterations = std::max(Figures.MaxIterations, N);
		Figures.SumIterations += N;
	}
}

TEST(CrashTortureTest, AThousandWritersKilledAtRandomMomentsLeaveNoTornStore)
{
	FTempDir Dir;
	const uint32 Seed = std::random_device{}();
	std::mt19937 Random(Seed);
	FTortureFigures Figures;
	for (int32 First = 0; First < ChildCount; First += BatchSize)
	{
		std::vector<std::unique_ptr<FChildProcess>> Writers;
		std::vector<FString> Paths;
		for (int32 Index = First; Index < std::min(First + BatchSize, ChildCount); ++Index)
		{
			Paths.push_back(Dir.File(FString::Printf(TEXT("Store%d"), Index)));
			Writers.push_back(std::make_unique<FChildProcess>(TEXT("StoreTortureChild"), TArray<FString>{ Paths.back() }));
			ASSERT_TRUE(Writers.back()->IsStarted());
			// One writer in ten dies young, at any moment from its start, Create included.
			if (Random() % 10 == 0)
			{
				KillAtRandomMoment(*Writers.back(), Random, 3000);
			}
		}
		// The others are killed while they write, each after those before it had their time.
		for (std::unique_ptr<FChildProcess>& Writer : Writers)
		{
			FString Line;
			if (Writer->IsRunning() && Writer->ReadLine(Line, 30.0))
			{
				EXPECT_EQ(Line.ToUTF8(), "ready");
				KillAtRandomMoment(*Writer, Random, 4000);
			}
		}
		for (size_t Index = 0; Index < Writers.size(); ++Index)
		{
			const int Result = Writers[Index]->Wait();
			Figures.Killed += Result == -SIGKILL ? 1 : 0;
			EXPECT_EQ(Result, -SIGKILL) << Paths[Index].ToUTF8();
			CheckLeftStore(Paths[Index], Figures);
		}
	}

	int32 HalfMadeFiles = 0;
	for (const auto& Entry : std::filesystem::directory_iterator(Dir.Native()))
	{
		HalfMadeFiles += Entry.path().filename().string().starts_with(".propertystore-") ? 1 : 0;
	}
	std::ostringstream Problems;
	for (size_t Index = 0; Index < std::min<size_t>(Figures.Problems.size(), 10); ++Index)
	{
		Problems << Figures.Problems[Index] << "\n";
	}
	EXPECT_EQ(Figures.Killed, ChildCount);
	EXPECT_EQ(Figures.LoadFailures, 0) << Problems.str();
	EXPECT_EQ(Figures.Torn, 0) << Problems.str();
	EXPECT_EQ(Figures.Loaded + Figures.NeverCreated + Figures.LoadFailures, ChildCount);
	std::printf("[ figures  ] crash torture (seed %u): %d writers killed by SIGKILL, %d stores loaded, %d torn, %d load failures, "
				"%d killed before their store existed (%d half-made temporary files left); iterations per store: mean %.0f, max %u\n",
		Seed, Figures.Killed, Figures.Loaded, Figures.Torn, Figures.LoadFailures, Figures.NeverCreated, HalfMadeFiles,
		Figures.Loaded ? double(Figures.SumIterations) / Figures.Loaded : 0.0, Figures.MaxIterations);
}
