// What the property store tests and PropertyStoreWriterChild agree on: the child's modes and the
// values that each mode writes, so that the parent can tell what the file must hold afterwards.
#pragma once

#include "AnalyticsPropertyStore.h"

namespace PropertyStoreChild
{
	// Modes (first argument; the second is the store path):
	// "kill-before-flush": Create, WriteBatch(1), then SIGKILL itself.
	// "kill-after-flush":  Create, WriteBatch(1), Flush, WriteBatch(2), then SIGKILL itself.
	// "loop":              Create, then Iterate(1), Iterate(2)... until killed; prints the
	//                      iteration number every 37 iterations and flushes every 100.
	// "modify":            Load, take "Owner" with a conditional Set when it equals the third
	//                      argument, set "Internal.WasProcessed", Flush; exit 0 when all succeeded.
	// "grow-past-limit":   sets RLIMIT_FSIZE to the third argument (bytes), then sets GrowthKey(0),
	//                      GrowthKey(1)... to GrowthText until one fails; prints "failed=<status>
	//                      at=<index>", then "reread=<status of Get of key 0> flush=<status>".
	constexpr int32 CounterCount = 8;

	inline FString GrowthKey(int32 Index) { return FString::Printf(TEXT("Growth%d"), Index); }
	inline const TCHAR* const GrowthText = TEXT("a value of some sixty bytes, so that a few keys fill a page");

	// Text that changes length with N, so that it moves to bigger records as it grows.
	inline FString TextFor(uint32 N)
	{
		FString Text = FString::Printf(TEXT("%u:"), N);
		for (uint32 Index = 0; Index < N % 61; ++Index)
		{
			Text += TEXT("ab");
		}
		return Text;
	}

	// One batch of typed values, distinct per batch number.
	inline bool WriteBatch(FAnalyticsPropertyStore& Store, int32 Batch)
	{
		bool bOk = Store.Set(TEXT("ShutdownTypeCode"), int32(Batch)) == FAnalyticsPropertyStore::Success;
		bOk &= Store.Set(TEXT("Batch"), uint32(Batch)) == FAnalyticsPropertyStore::Success;
		bOk &= Store.Set(TEXT("Name"), TextFor(uint32(Batch * 40)), 0) == FAnalyticsPropertyStore::Success;
		bOk &= Store.Set(TEXT("IsUserLoggingOut"), Batch % 2 == 0) == FAnalyticsPropertyStore::Success;
		bOk &= Store.Set(FString::Printf(TEXT("OnlyInBatch%d"), Batch), double(Batch) + 0.5) == FAnalyticsPropertyStore::Success;
		return bOk;
	}

	// Iteration N: the counters in order, then the text, then the flag.
	inline void Iterate(FAnalyticsPropertyStore& Store, uint32 N)
	{
		for (int32 Index = 0; Index < CounterCount; ++Index)
		{
			Store.Set(FString::Printf(TEXT("Counter%d"), Index), N);
		}
		Store.Set(TEXT("Text"), TextFor(N), 0);
		Store.Set(TEXT("Flag"), N % 2 == 0);
	}
}
