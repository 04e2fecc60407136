// Cost of the property store's hot operations on a real file in a temporary directory: a Set that
// writes in place (a 32-bit number, a short text), a Get, and a Flush of a 4 KB store.
#include "AnalyticsPropertyStore.h"
#include "TempDir.h"

#include <benchmark/benchmark.h>

namespace
{
	// A 4 KB store with a few dozen keys, like a session's property file.
	struct FFixture
	{
		FTempDir Dir;
		FAnalyticsPropertyStore Store;
		const FString NumberKey = TEXT("ShutdownTypeCode");
		const FString TextKey = TEXT("Internal.AppVersion");

		FFixture()
		{
			Store.Create(Dir.File(TEXT("Group_1_1_0_Bench")), 4096);
			for (int32 Index = 0; Index < 30; ++Index)
			{
				Store.Set(FString::Printf(TEXT("Property%d"), Index), Index);
			}
			Store.Set(NumberKey, 0u);
			Store.Set(TextKey, TEXT("1.0.0-dev"));
			Store.Flush(false, FTimespan::MaxValue());
		}
	};

	void SetExistingUInt32(benchmark::State& State)
	{
		FFixture Fixture;
		uint32 Value = 0;
		for (auto _ : State)
		{
			benchmark::DoNotOptimize(Fixture.Store.Set(Fixture.NumberKey, ++Value));
		}
	}
	BENCHMARK(SetExistingUInt32);

	void SetExistingShortText(benchmark::State& State)
	{
		FFixture Fixture;
		const FString Texts[2] = { TEXT("1.0.1-dev"), TEXT("1.0.2-rc") };
		uint32 Index = 0;
		for (auto _ : State)
		{
			benchmark::DoNotOptimize(Fixture.Store.Set(Fixture.TextKey, Texts[++Index & 1], 0));
		}
	}
	BENCHMARK(SetExistingShortText);

	void GetInt32(benchmark::State& State)
	{
		FFixture Fixture;
		int32 Value = 0;
		for (auto _ : State)
		{
			benchmark::DoNotOptimize(Fixture.Store.Get(Fixture.NumberKey, Value));
		}
	}
	BENCHMARK(GetInt32);

	// A Set with the key written as a literal, as most callers do: it includes making the FString.
	void SetExistingUInt32LiteralKey(benchmark::State& State)
	{
		FFixture Fixture;
		uint32 Value = 0;
		for (auto _ : State)
		{
			benchmark::DoNotOptimize(Fixture.Store.Set(TEXT("ShutdownTypeCode"), ++Value));
		}
	}
	BENCHMARK(SetExistingUInt32LiteralKey);

	// A changed value made durable: one Set, then a synchronous Flush.
	void SetAndFlush4KB(benchmark::State& State)
	{
		FFixture Fixture;
		uint32 Value = 0;
		for (auto _ : State)
		{
			Fixture.Store.Set(Fixture.NumberKey, ++Value);
			benchmark::DoNotOptimize(Fixture.Store.Flush(false, FTimespan::MaxValue()));
		}
	}
	BENCHMARK(SetAndFlush4KB)->Unit(benchmark::kMicrosecond);

	// A Flush with nothing changed since the last one.
	void FlushClean4KB(benchmark::State& State)
	{
		FFixture Fixture;
		for (auto _ : State)
		{
			benchmark::DoNotOptimize(Fixture.Store.Flush(false, FTimespan::MaxValue()));
		}
	}
	BENCHMARK(FlushClean4KB)->Unit(benchmark::kMicrosecond);

	// New keys until the file has grown several times (Create of a fresh store per batch).
	void SetNewKeysGrowing(benchmark::State& State)
	{
		TArray<FString> Keys;
		for (int32 Index = 0; Index < 1000; ++Index)
		{
			Keys.Add(FString::Printf(TEXT("Key%d"), Index));
		}
		FTempDir Dir;
		for (auto _ : State)
		{
			FAnalyticsPropertyStore Store;
			Store.Create(Dir.File(TEXT("growing")), 256);
			for (const FString& Key : Keys)
			{
				Store.Set(Key, 1u);
			}
		}
		State.SetItemsProcessed(State.iterations() * Keys.Num());
	}
	BENCHMARK(SetNewKeysGrowing)->Unit(benchmark::kMicrosecond);
}

BENCHMARK_MAIN();
