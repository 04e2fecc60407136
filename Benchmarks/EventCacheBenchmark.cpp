// Speed and memory of the event cache on one typical event: a name, one default attribute and five
// attributes (three strings, one of them with quotes to escape, and two numbers). The same event is
// also written with RapidJSON's Writer (UTF-16 source to UTF-8) and with nlohmann::json, and its
// finished bytes are copied with memcpy, as yardsticks. BM_AddToCache runs on one thread and on 8
// threads sharing one cache, its payloads taken either by thread 0 (a game thread that records
// and ticks) or by a ticker thread of its own, with the heap's growth over the run beside it
// (what is recorded faster than it is merged and taken waits in memory). BM_AddToCacheSustained
// times the same on 1 and 8 threads until every event is merged and taken: the rate that can be
// kept up. The run ends with the ratios between them.
// BM_MemoryPerCachedEvent and BM_MemoryAtAMillionCachedEvents report, from the heap's own count
// (mallinfo2), what the cache holds per cached event beyond the payload bytes. Run by hand:
// bin/EventCacheBenchmark.
#include "AnalyticsProviderVQEventCache.h"
#include "BenchmarkTimes.h"
#include "PeriodicThread.h"
#include "TypicalEvent.h"

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <nlohmann/json.hpp>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace
{
	const FString& EventName = TypicalEvent::Name();
	const auto& DefaultAttributes = TypicalEvent::DefaultAttributes;
	const auto& EventAttributes = TypicalEvent::Attributes;

	// The typed values behind the two number attributes, for nlohmann::json, which keeps numbers
	// as numbers rather than as ready text.
	const std::map<std::string, std::variant<int32, double>>& NumberValues()
	{
		static const std::map<std::string, std::variant<int32, double>> Values = { { "Score", int32(12345) }, { "Duration", 73.25 } };
		return Values;
	}

	std::string PayloadText(const TArray<uint8>& Payload)
	{
		return std::string(reinterpret_cast<const char*>(Payload.GetData()), size_t(Payload.Num()));
	}

	// The event object as the cache writes it (age zeroed), cut out of a one-event payload.
	std::string CacheEventBytes()
	{
		FAnalyticsProviderVQEventCache Cache(102400, 0);
		Cache.SetDefaultAttributes(DefaultAttributes());
		Cache.AddToCache(EventName, EventAttributes());
		std::string Event = PayloadText(Cache.FlushCacheUTF8());
		Event = Event.substr(11, Event.size() - 13);
		Event.replace(Event.find("\"DateOffset\":\"") + 14, 13, "+00:00:00.000");
		return Event;
	}

	using FRapidWriter = rapidjson::Writer<rapidjson::StringBuffer, rapidjson::UTF16<char16_t>, rapidjson::UTF8<>>;

	void WriteRapidAttribute(FRapidWriter& Writer, const FAnalyticsEventAttribute& Attribute)
	{
		Writer.Key(*Attribute.GetName(), rapidjson::SizeType(Attribute.GetName().Len()));
		const FString& Value = Attribute.GetValue();
		if (Attribute.IsJsonFragment())
		{
			Writer.RawValue(*Value, size_t(Value.Len()), rapidjson::kNumberType);
		}
		else
		{
			Writer.String(*Value, rapidjson::SizeType(Value.Len()));
		}
	}

	void WriteWithRapidJson(rapidjson::StringBuffer& Buffer, FRapidWriter& Writer)
	{
		Buffer.Clear();
		Writer.Reset(Buffer);
		Writer.StartObject();
		Writer.Key(u"EventName", 9);
		Writer.String(*EventName, rapidjson::SizeType(EventName.Len()));
		Writer.Key(u"DateOffset", 10);
		Writer.String(u"+00:00:00.000", 13);
		for (const FAnalyticsEventAttribute& Attribute : DefaultAttributes())
		{
			WriteRapidAttribute(Writer, Attribute);
		}
		for (const FAnalyticsEventAttribute& Attribute : EventAttributes())
		{
			WriteRapidAttribute(Writer, Attribute);
		}
		Writer.EndObject();
	}

	std::string Utf8(const FString& Text)
	{
		std::string Out;
		HostUtf::AppendUtf8(Text.View(), Out);
		return Out;
	}

	void AddNlohmannAttribute(nlohmann::ordered_json& Event, const FAnalyticsEventAttribute& Attribute)
	{
		std::string Name = Utf8(Attribute.GetName());
		if (!Attribute.IsJsonFragment())
		{
			Event[std::move(Name)] = Utf8(Attribute.GetValue());
			return;
		}
		std::visit([&](auto Number) { Event[Name] = Number; }, NumberValues().at(Name));
	}

	std::string WriteWithNlohmann()
	{
		nlohmann::ordered_json Event;
		Event["EventName"] = Utf8(EventName);
		Event["DateOffset"] = "+00:00:00.000";
		for (const FAnalyticsEventAttribute& Attribute : DefaultAttributes())
		{
			AddNlohmannAttribute(Event, Attribute);
		}
		for (const FAnalyticsEventAttribute& Attribute : EventAttributes())
		{
			AddNlohmannAttribute(Event, Attribute);
		}
		return Event.dump();
	}

	// Bytes the heap has handed out and not taken back, all threads together.
	size_t HeapInUse()
	{
		const struct mallinfo2 Info = mallinfo2();
		return Info.uordblks + Info.hblkhd;
	}

	// Takes every finished payload and hands each buffer back, as the provider does once it has
	// copied the bytes out for the request.
	void TakeEveryPayload(FAnalyticsProviderVQEventCache& Cache)
	{
		for (TArray<uint8> Payload = Cache.FlushCacheUTF8(); Payload.Num() > 0; Payload = Cache.FlushCacheUTF8())
		{
			Cache.RecycleBuffer(std::move(Payload));
		}
	}

	std::unique_ptr<FAnalyticsProviderVQEventCache> SharedCache;

	// The cache's owner when it has a thread of its own: takes every finished payload.
	std::unique_ptr<FPeriodicThread> Owner;

	// One cache shared by every thread of the run (the cache only reads the name it is given).
	// Arg 0: thread 0 also owns the cache, as a game thread that records and ticks, and takes the
	// finished payloads with the timer paused every 512 events; arg 1: a ticker thread of its own
	// takes them about once a millisecond, and every recording thread only records. With 8
	// threads the time per event is the aggregate one.
	void BM_AddToCache(benchmark::State& State)
	{
		const bool bOwnerThread = State.range(0) != 0;
		if (State.thread_index() == 0)
		{
			SharedCache = std::make_unique<FAnalyticsProviderVQEventCache>(102400, -1);
			SharedCache->SetDefaultAttributes(DefaultAttributes());
			Owner = bOwnerThread ? std::make_unique<FPeriodicThread>([] {
				TakeEveryPayload(*SharedCache);
			})
								 : nullptr;
		}
		// What the heap holds more at the end than at the start: events still in the lanes and
		// finished payloads not yet taken, so a rate that could not be kept up shows here as
		// memory that grows with the run.
		const size_t HeapBefore = State.thread_index() == 0 ? HeapInUse() : 0;
		int32 Next = 0;
		for (auto _ : State)
		{
			SharedCache->AddToCache(EventName, EventAttributes());
			if (++Next == 512)
			{
				if (State.thread_index() == 0 && !bOwnerThread)
				{
					State.PauseTiming();
					TakeEveryPayload(*SharedCache);
					State.ResumeTiming();
				}
				Next = 0;
			}
		}
		State.SetItemsProcessed(State.iterations());
		if (State.thread_index() == 0)
		{
			State.counters["heap_growth_MB"] = (double(HeapInUse()) - double(HeapBefore)) / 1e6;
			Owner.reset();
			SharedCache.reset();
		}
	}
	// Real time throughout: with threads, the time per event is then the aggregate one.
	BENCHMARK(BM_AddToCache)->Arg(0)->Arg(1)->UseRealTime();
	BENCHMARK(BM_AddToCache)->Arg(0)->Arg(1)->Threads(8)->UseRealTime();

	// The rate that can be kept up: every event recorded, merged into a payload and taken, in
	// the time. BM_AddToCache times the calls alone, and what its threads record faster than it
	// is merged and taken waits in memory; here the run lasts until nothing waits. Arg: recording
	// threads, SustainedEvents in all. Thread 0 is the owner, as a game thread: it records too,
	// takes the finished payloads every 512 of its events, and once every thread has recorded
	// its share takes what is left. backlog_MB: what the heap held beyond its start when the
	// last thread had recorded, before that last take.
	constexpr int32 SustainedEvents = 2000000;

	void BM_AddToCacheSustained(benchmark::State& State)
	{
		const int32 Threads = int32(State.range(0));
		const int32 PerThread = SustainedEvents / Threads;
		double BacklogMB = 0.0;
		for (auto _ : State)
		{
			FAnalyticsProviderVQEventCache Cache(102400, -1);
			Cache.SetDefaultAttributes(DefaultAttributes());
			const size_t HeapBefore = HeapInUse();
			std::atomic<bool> bGo{ false };
			std::atomic<int32> Done{ 0 };
			auto Record = [&](int32 Index) {
				while (!bGo.load())
				{
					std::this_thread::yield();
				}
				for (int32 Event = 0; Event < PerThread; ++Event)
				{
					Cache.AddToCache(EventName, EventAttributes());
					if (Index == 0 && Event % 512 == 511)
					{
						TakeEveryPayload(Cache);
					}
				}
				Done.fetch_add(1);
				if (Index == 0)
				{
					while (Done.load() < Threads)
					{
						TakeEveryPayload(Cache);
					}
					BacklogMB = (double(HeapInUse()) - double(HeapBefore)) / 1e6;
					TakeEveryPayload(Cache);
				}
			};
			std::vector<std::thread> Workers;
			for (int32 Index = 0; Index < Threads; ++Index)
			{
				Workers.emplace_back(Record, Index);
			}
			const auto Begin = std::chrono::steady_clock::now();
			bGo = true;
			for (std::thread& Worker : Workers)
			{
				Worker.join();
			}
			State.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - Begin).count());
		}
		State.SetItemsProcessed(State.iterations() * int64(PerThread) * Threads);
		State.counters["backlog_MB"] = BacklogMB;
	}
	BENCHMARK(BM_AddToCacheSustained)->Arg(1)->Arg(8)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

	void BM_RapidJsonWriter(benchmark::State& State)
	{
		rapidjson::StringBuffer Buffer;
		FRapidWriter Writer(Buffer);
		WriteWithRapidJson(Buffer, Writer);
		if (Buffer.GetString() != CacheEventBytes())
		{
			State.SkipWithError("RapidJSON wrote different bytes than the cache");
			return;
		}
		for (auto _ : State)
		{
			WriteWithRapidJson(Buffer, Writer);
			benchmark::DoNotOptimize(Buffer.GetString());
		}
		State.SetItemsProcessed(State.iterations());
	}
	BENCHMARK(BM_RapidJsonWriter);

	void BM_NlohmannJson(benchmark::State& State)
	{
		if (WriteWithNlohmann() != CacheEventBytes())
		{
			State.SkipWithError("nlohmann::json wrote different bytes than the cache");
			return;
		}
		for (auto _ : State)
		{
			benchmark::DoNotOptimize(WriteWithNlohmann());
		}
		State.SetItemsProcessed(State.iterations());
	}
	BENCHMARK(BM_NlohmannJson);

	void BM_MemcpyEventBytes(benchmark::State& State)
	{
		const std::string Event = CacheEventBytes();
		std::vector<char> Target(Event.size());
		for (auto _ : State)
		{
			benchmark::DoNotOptimize(Event.data());
			std::memcpy(Target.data(), Event.data(), Event.size());
			benchmark::ClobberMemory();
		}
		State.SetItemsProcessed(State.iterations());
		State.counters["EventBytes"] = double(Event.size());
	}
	BENCHMARK(BM_MemcpyEventBytes);

	// A cache of the given maximum payload size with Events typical events recorded, its lane
	// merged into the payloads; OutHeld: what the heap gained for it. The cache only reads the
	// names it is given (each goes into the payload's text), so whatever it keeps of them is in
	// what the heap gained.
	std::unique_ptr<FAnalyticsProviderVQEventCache> FillCache(int32 MaximumPayloadSize, int32 Events, double& OutHeld)
	{
		const size_t Before = HeapInUse();
		auto Cache = std::make_unique<FAnalyticsProviderVQEventCache>(MaximumPayloadSize, -1);
		Cache->SetDefaultAttributes(DefaultAttributes());
		for (int32 Index = 0; Index < Events; ++Index)
		{
			Cache->AddToCache(EventName, EventAttributes());
		}
		benchmark::DoNotOptimize(Cache->GetNumCachedEvents());
		OutHeld = double(HeapInUse()) - double(Before);
		return Cache;
	}

	// Arguments: maximum payload size and events, all of which fit one payload. The preallocated
	// size is the maximum (the default), so the payload grows inside a buffer reserved at
	// construction: int(1.2 x maximum) bytes, which hold the payload bytes. What else the heap
	// gains from before construction to the last event is the cache's own holding: the entry per
	// event with its unused capacity, the default attributes and the queue, and the recording
	// thread's lane, whose emptied blocks it keeps for reuse (a fixed amount, which the smaller
	// runs show per event).
	void BM_MemoryPerCachedEvent(benchmark::State& State)
	{
		const int32 MaximumPayloadSize = int32(State.range(0));
		const int32 Events = int32(State.range(1));
		const double Reserved = double(int32(double(MaximumPayloadSize) * 1.2));
		double Held = 0.0;
		double PayloadBytes = 0.0;
		for (auto _ : State)
		{
			const auto Cache = FillCache(MaximumPayloadSize, Events, Held);
			if (Cache->HasFlushesQueued())
			{
				State.SkipWithError("the events did not fit one payload");
				return;
			}
			PayloadBytes = double(Cache->FlushCacheUTF8().Num());
		}
		State.counters["PayloadBytesPerEvent"] = PayloadBytes / Events;
		State.counters["HeldBeyondPayloadPerEvent"] = (Held - Reserved) / Events;
		State.counters["UnusedReservationPerEvent"] = (Reserved - PayloadBytes) / Events;
	}
	BENCHMARK(BM_MemoryPerCachedEvent)->Args({ 102400, 100 })->Args({ 102400, 450 })->Args({ 1 << 20, 5000 })->Args({ 1 << 24, 50000 })->Iterations(1);

	// A million events recorded with nobody taking payloads, at the default maximum payload size:
	// finished payloads queue up. Reports what the heap holds per cached event beyond the payload
	// bytes themselves (summed over every payload taken afterwards), the name included.
	void BM_MemoryAtAMillionCachedEvents(benchmark::State& State)
	{
		constexpr int32 Events = 1000000;
		double Beyond = 0.0;
		for (auto _ : State)
		{
			double Held = 0.0;
			const auto Cache = FillCache(102400, Events, Held);
			double PayloadBytes = 0.0;
			for (TArray<uint8> Payload = Cache->FlushCacheUTF8(); Payload.Num() > 0; Payload = Cache->FlushCacheUTF8())
			{
				PayloadBytes += double(Payload.Num());
			}
			Beyond = (Held - PayloadBytes) / Events;
		}
		State.counters["HeldBeyondPayloadPerEvent"] = Beyond;
	}
	BENCHMARK(BM_MemoryAtAMillionCachedEvents)->Iterations(1);

	// Prints the console report and then the ratios of AddToCache to each yardstick.
	class FRatioReporter : public FBenchmarkTimes
	{
	public:
		void Finalize() override
		{
			ConsoleReporter::Finalize();
			const double Cache = Find("BM_AddToCache/0/real_time");
			std::printf("\nAddToCache / RapidJSON Writer: %.2f\n", Cache / Find("BM_RapidJsonWriter"));
			std::printf("AddToCache / nlohmann::json:   %.2f\n", Cache / Find("BM_NlohmannJson"));
			std::printf("AddToCache / memcpy of event:  %.2f\n", Cache / Find("BM_MemcpyEventBytes"));
			// Above 1 when 8 threads together record more events per second than one alone.
			for (const char* Arg : { "0", "1" })
			{
				const std::string Name = std::string("BM_AddToCache/") + Arg + "/real_time";
				std::printf("AddToCache, %s, 8 threads / 1 thread, events per second: %.2f\n", Arg[0] == '0' ? "owner records" : "owner thread",
					Find(Name) / Find(Name + "/threads:8"));
			}
			// Both runs record SustainedEvents, so the ratio of their times is that of their rates.
			std::printf("AddToCache sustained (recorded, merged and taken), 8 threads / 1 thread, events per second: %.2f\n",
				Find("BM_AddToCacheSustained/1/iterations:3/manual_time") / Find("BM_AddToCacheSustained/8/iterations:3/manual_time"));
		}
	};
}

int main(int argc, char** argv)
{
	// A slow or large flush lists every event of the payload at Warning; at benchmark rates
	// that listing would be most of what is measured.
	LogAnalytics.SetVerbosity(ELogVerbosity::Error);
	FRatioReporter Reporter;
	return RunBenchmarks(argc, argv, Reporter);
}
