// What StoreTortureChild writes into its property store, and how a parent tells a store that a
// killed child left behind from a torn one. Iteration N (from 1) sets, in this order: Counter0 to
// Counter3 (uint32 N), Wide (int64 with N in both halves), Real (double N + 0.25), Text (a text
// whose length changes with N, so it keeps moving to bigger records), Flag (N even), and on every
// 8th iteration a new key Step<N/8> (uint64 N), so that records keep being added and the file
// keeps growing. Every 50 iterations it flushes synchronously.
//
// A child killed at any moment leaves, for the N of Counter0, every key at iteration N up to some
// key and every later key at iteration N-1 (absent when N-1 is 0), Step keys for each multiple of
// 8 below that, and nothing else. Any other content is torn.
//
// Threads: plain functions for one thread.
#pragma once

#include "AnalyticsPropertyStore.h"

namespace StoreTorture
{
	constexpr uint32 FlushEvery = 50;
	constexpr uint32 StepEvery = 8;

	inline FString CounterKey(int32 Index) { return FString::Printf(TEXT("Counter%d"), Index); }
	inline FString StepKey(uint32 Step) { return FString::Printf(TEXT("Step%u"), Step); }
	inline int64 WideFor(uint32 N) { return int64(uint64(N) << 32 | N); }
	inline double RealFor(uint32 N) { return double(N) + 0.25; }

	inline FString TextFor(uint32 N)
	{
		FString Text = FString::Printf(TEXT("%u:"), N);
		for (uint32 Index = 0; Index < N % 53; ++Index)
		{
			Text.AppendChar(TCHAR(u'a' + (N + Index) % 26));
		}
		return Text;
	}

	inline void Iterate(FAnalyticsPropertyStore& Store, uint32 N)
	{
		for (int32 Index = 0; Index < 4; ++Index)
		{
			Store.Set(CounterKey(Index), N);
		}
		Store.Set(TEXT("Wide"), WideFor(N));
		Store.Set(TEXT("Real"), RealFor(N));
		Store.Set(TEXT("Text"), TextFor(N), 0);
		Store.Set(TEXT("Flag"), N % 2 == 0);
		if (N % StepEvery == 0)
		{
			Store.Set(StepKey(N / StepEvery), uint64(N));
		}
		if (N % FlushEvery == 0)
		{
			Store.Flush(false);
		}
	}
}
