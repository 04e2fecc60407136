// A game's whole telemetry load end to end: 100,000 events of six mixed attributes, built and
// recorded on one thread through a provider from the module's factory, the core ticker driven
// every 100 events as a frame loop does, then flushed and waited for until the server on
// 127.0.0.1 has taken every one. The server is a vq-collector process, which parses and stores
// each payload and whose count of stored events is checked, or (server:1) HttpBenchServer, which
// answers at once: the client's own cost then shows without the payloads that wait, in memory
// and in the spool, on a slower server. Per run: process CPU (all threads) per delivered event,
// its system part and the game thread's part, context switches, each event's call time
// (attributes built, then RecordEvent; p50, p99.9, max; each clock read adds some 20 ns), heap
// allocations per event on the recording thread, and delivered / recorded (must be 1); with the
// spool on (in a temp directory) and off. Run by hand: bin/WorkloadBenchmark
// [--benchmark_repetitions=N] (5 runs), then min / median / max of each setting.
#include "AnalyticsProviderVQDelivery.h"
#include "AnalyticsVQ.h"
#include "BenchServerProcess.h"
#include "BenchmarkTimes.h"
#include "ChildProcess.h"
#include "ConfigCache.h"
#include "TempDir.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <optional>
#include <sys/resource.h>
#include <string_view>
#include <thread>
#include <vector>

// Counts the heap blocks that each thread asks for: glibc lets a program replace these entries.
// The counter is thread-local, so counting costs next to nothing and needs no lock. Aligned
// requests (rare here) are not counted.
thread_local uint64 GThreadAllocations = 0;
extern "C"
{
	void* __libc_malloc(size_t Size);
	void* __libc_calloc(size_t Count, size_t Size);
	void* __libc_realloc(void* Ptr, size_t Size);
	void* malloc(size_t Size) { ++GThreadAllocations; return __libc_malloc(Size); }
	void* calloc(size_t Count, size_t Size) { ++GThreadAllocations; return __libc_calloc(Count, Size); }
	void* realloc(void* Ptr, size_t Size) { ++GThreadAllocations; return __libc_realloc(Ptr, Size); }
}

namespace
{
	constexpr int32 WorkloadEvents = 100000;
	constexpr int32 EventsPerFrame = 100;
	constexpr auto DeliveryTimeout = std::chrono::seconds(60);

	// What the process has used so far, all threads together.
	struct FUsage
	{
		double UserSeconds = 0.0;
		double SystemSeconds = 0.0;
		double ContextSwitches = 0.0;
		// The calling thread's CPU time alone (user and system).
		double ThreadSeconds = 0.0;

		static FUsage Now()
		{
			rusage Usage{};
			getrusage(RUSAGE_SELF, &Usage);
			auto Seconds = [](const timeval& Time) { return double(Time.tv_sec) + double(Time.tv_usec) * 1e-6; };
			timespec Thread{};
			clock_gettime(CLOCK_THREAD_CPUTIME_ID, &Thread);
			return { Seconds(Usage.ru_utime), Seconds(Usage.ru_stime), double(Usage.ru_nvcsw + Usage.ru_nivcsw),
				double(Thread.tv_sec) + double(Thread.tv_nsec) * 1e-9 };
		}
	};

	void Frame()
	{
		++GFrameCounter;
		FTSTicker::GetCoreTicker().Tick(1.0f / 60.0f);
	}

	// Starts vq-collector on a free port, its database in memory; the URL it listens on, or ""
	// when it did not start.
	std::string StartCollector(FChildProcess& Process)
	{
		FString Line;
		const std::string Text = Process.ReadLine(Line) ? Line.ToUTF8() : std::string();
		const size_t At = Text.find("http://127.0.0.1:");
		return At == std::string::npos ? std::string() : Text.substr(At) + "/";
	}

	// Stops the collector with SIGTERM; the events it says it stored, or -1.
	int64 StopCollector(FChildProcess& Process)
	{
		Process.Kill(SIGTERM);
		FString Line;
		long long Requests = 0;
		long long Stored = -1;
		while (Process.ReadLine(Line, 10.0))
		{
			std::sscanf(Line.ToUTF8().c_str(), "stopped: %lld requests, %lld events stored", &Requests, &Stored);
		}
		Process.Wait();
		return Stored;
	}

	// One event of the workload: its six attributes are made here, from values that change from
	// event to event as a game's do.
	void RecordOne(IAnalyticsProviderVQ& Provider, int32 Index, const FString& Character)
	{
		Provider.RecordEvent(TEXT("ItemCollected"), {
			FAnalyticsEventAttribute(TEXT("Level"), Index % 40),
			FAnalyticsEventAttribute(TEXT("Map"), TEXT("forest")),
			FAnalyticsEventAttribute(TEXT("Character"), Character),
			FAnalyticsEventAttribute(TEXT("Score"), Index * 37 - 500000),
			FAnalyticsEventAttribute(TEXT("Duration"), 73.25 + Index * 0.001),
			FAnalyticsEventAttribute(TEXT("Victory"), (Index & 1) != 0),
		});
	}

	// Ticks at a game's frame rate (8 ms apart, sleeping in between) until every event recorded
	// since Before is delivered.
	bool WaitForDelivery(IAnalyticsProviderVQ& Provider, const FAnalyticsDeliveryStats& Before)
	{
		const auto End = std::chrono::steady_clock::now() + DeliveryTimeout;
		for (FAnalyticsDeliveryStats Now = GetAnalyticsDeliveryStats(Provider);
			 Now.DeliveredEvents - Before.DeliveredEvents < Now.RecordedEvents - Before.RecordedEvents || Now.PayloadBytesInMemory > 0;
			 Now = GetAnalyticsDeliveryStats(Provider))
		{
			if (std::chrono::steady_clock::now() > End)
			{
				return false;
			}
			Frame();
			std::this_thread::sleep_for(std::chrono::milliseconds(8));
		}
		return true;
	}

	struct FRunFigures
	{
		double CpuMicrosPerEvent = 0.0;
		double SystemMicrosPerEvent = 0.0;
		double GameThreadMicrosPerEvent = 0.0;
		double SwitchesPerThousand = 0.0;
		double P50Nanos = 0.0;
		double P999Nanos = 0.0;
		double MaxNanos = 0.0;
		double AllocationsPerEvent = 0.0;
		double DeliveredShare = 0.0;
		bool bComplete = false;
	};
	// The runs of each server and spool setting: [server][spool], 0 off and 1 on.
	std::vector<FRunFigures> AllRuns[2][2];

	// The measured part: the events recorded with a frame every EventsPerFrame, the flush, and
	// the wait until the server has answered for every one of them.
	FRunFigures RunWorkload(IAnalyticsProviderVQ& Provider)
	{
		const FString Character(TEXT("Ranger of the North"));
		std::vector<int64> CallNanos(static_cast<size_t>(WorkloadEvents));
		const FAnalyticsDeliveryStats Before = GetAnalyticsDeliveryStats(Provider);
		const uint64 AllocationsBefore = GThreadAllocations;
		const FUsage Start = FUsage::Now();
		for (int32 Index = 0; Index < WorkloadEvents; ++Index)
		{
			const auto CallStart = std::chrono::steady_clock::now();
			RecordOne(Provider, Index, Character);
			CallNanos[size_t(Index)] = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - CallStart).count();
			if ((Index + 1) % EventsPerFrame == 0)
			{
				Frame();
			}
		}
		Provider.FlushEvents();
		const bool bDelivered = WaitForDelivery(Provider, Before);
		const FUsage End = FUsage::Now();
		const uint64 Allocations = GThreadAllocations - AllocationsBefore;

		const FAnalyticsDeliveryStats After = GetAnalyticsDeliveryStats(Provider);
		const uint64 Recorded = After.RecordedEvents - Before.RecordedEvents;
		const uint64 Delivered = After.DeliveredEvents - Before.DeliveredEvents;
		const double PerDelivered = Delivered > 0 ? 1.0 / double(Delivered) : 0.0;
		std::sort(CallNanos.begin(), CallNanos.end());
		FRunFigures Run;
		Run.CpuMicrosPerEvent = (End.UserSeconds + End.SystemSeconds - Start.UserSeconds - Start.SystemSeconds) * 1e6 * PerDelivered;
		Run.SystemMicrosPerEvent = (End.SystemSeconds - Start.SystemSeconds) * 1e6 * PerDelivered;
		Run.GameThreadMicrosPerEvent = (End.ThreadSeconds - Start.ThreadSeconds) * 1e6 * PerDelivered;
		Run.SwitchesPerThousand = (End.ContextSwitches - Start.ContextSwitches) * 1000.0 * PerDelivered;
		Run.P50Nanos = double(CallNanos[CallNanos.size() / 2]);
		Run.P999Nanos = double(CallNanos[CallNanos.size() * 999 / 1000]);
		Run.MaxNanos = double(CallNanos.back());
		Run.AllocationsPerEvent = double(Allocations) / double(WorkloadEvents);
		Run.DeliveredShare = Recorded > 0 ? double(Delivered) / double(Recorded) : 0.0;
		Run.bComplete = bDelivered && Recorded == uint64(WorkloadEvents) && Delivered == Recorded;
		return Run;
	}

	// Each run has a server, a spool directory and a provider of its own. The arguments turn the
	// spool on (1) or off (0), and pick vq-collector (0) or HttpBenchServer (1).
	void BM_WorkloadW(benchmark::State& State)
	{
		const bool bSpool = State.range(0) != 0;
		const bool bBenchServer = State.range(1) != 0;
		for (auto _ : State)
		{
			FTempDir SpoolRoot;
			GConfig->SetBool(TEXT("AnalyticsVQ.Delivery"), TEXT("Enabled"), bSpool, GEngineIni);
			GConfig->SetString(TEXT("AnalyticsVQ.Delivery"), TEXT("SpoolDirectory"), *SpoolRoot.Path(), GEngineIni);
			std::optional<FChildProcess> Collector;
			std::optional<FBenchServerProcess> BenchServer;
			std::string ServerUrl;
			if (bBenchServer)
			{
				BenchServer.emplace();
				ServerUrl = BenchServer->IsRunning() ? BenchServer->BaseUrl() : std::string();
			}
			else
			{
				Collector.emplace(TEXT("vq-collector"), TArray<FString>{ TEXT("--port"), TEXT("0") });
				ServerUrl = StartCollector(*Collector);
			}
			FAnalyticsVQ::Config Config;
			Config.APIKeyVQ = TEXT("WorkloadBench");
			Config.APIServerVQ = FString::FromUTF8(ServerUrl.c_str());
			TSharedPtr<IAnalyticsProviderVQ> Provider = FModuleManager::LoadModuleChecked<FAnalyticsVQ>(TEXT("AnalyticsVQ")).CreateAnalyticsProvider(Config);
			if (Config.APIServerVQ.IsEmpty() || !Provider.IsValid())
			{
				State.SkipWithError("no server or no provider");
				return;
			}
			Provider->StartSession(TArray<FAnalyticsEventAttribute>{});
			Provider->FlushEvents();
			WaitForDelivery(*Provider, FAnalyticsDeliveryStats());

			const auto WallStart = std::chrono::steady_clock::now();
			const FRunFigures Run = RunWorkload(*Provider);
			State.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - WallStart).count());
			AllRuns[bBenchServer][bSpool].push_back(Run);
			State.counters["cpu_us_per_event"] = Run.CpuMicrosPerEvent;
			State.counters["delivered_share"] = Run.DeliveredShare;

			// The collector's own count, at its exit, must match what the provider saw delivered;
			// HttpBenchServer keeps no count.
			Provider->EndSession();
			Provider->BlockUntilFlushed(10.0f);
			const uint64 DeliveredInAll = GetAnalyticsDeliveryStats(*Provider).DeliveredEvents;
			Provider.Reset();
			const int64 Stored = Collector ? StopCollector(*Collector) : int64(DeliveredInAll);
			if (!Run.bComplete || Stored != int64(DeliveredInAll))
			{
				std::printf("run incomplete: %.4f of the events delivered; the server took %lld of %llu\n", Run.DeliveredShare,
					(long long)Stored, (unsigned long long)DeliveredInAll);
			}
		}
	}
	BENCHMARK(BM_WorkloadW)
		->ArgNames({ "spool", "server" })
		->Args({ 1, 0 })
		->Args({ 0, 0 })
		->Args({ 1, 1 })
		->Args({ 0, 1 })
		->Iterations(1)
		->UseManualTime()
		->Unit(benchmark::kMillisecond);

	// Min / median / max of each figure over the runs.
	void PrintSummary(const std::vector<FRunFigures>& Runs, const char* Spool, const char* Server)
	{
		auto Print = [&Runs](const char* Label, double FRunFigures::*Field) {
			std::vector<double> Values;
			for (const FRunFigures& Run : Runs)
			{
				Values.push_back(Run.*Field);
			}
			std::sort(Values.begin(), Values.end());
			if (!Values.empty())
			{
				std::printf("%-28s min %10.3f  median %10.3f  max %10.3f\n", Label, Values.front(), Values[Values.size() / 2], Values.back());
			}
		};
		if (Runs.empty())
		{
			return;
		}
		std::printf("workload W, spool %s, %s, %zu runs:\n", Spool, Server, Runs.size());
		Print("process CPU us / event", &FRunFigures::CpuMicrosPerEvent);
		Print("  of it system CPU", &FRunFigures::SystemMicrosPerEvent);
		Print("  of it the game's thread", &FRunFigures::GameThreadMicrosPerEvent);
		Print("context switches / 1000 ev", &FRunFigures::SwitchesPerThousand);
		Print("RecordEvent p50 ns", &FRunFigures::P50Nanos);
		Print("RecordEvent p99.9 ns", &FRunFigures::P999Nanos);
		Print("RecordEvent max ns", &FRunFigures::MaxNanos);
		Print("allocations / event", &FRunFigures::AllocationsPerEvent);
		Print("delivered / recorded", &FRunFigures::DeliveredShare);
	}
}

int main(int argc, char** argv)
{
	std::signal(SIGPIPE, SIG_IGN);
	LogAnalytics.SetVerbosity(ELogVerbosity::Error);
	// Five runs unless the command line asks for another number.
	std::vector<char*> Args(argv, argv + argc);
	char DefaultRuns[] = "--benchmark_repetitions=5";
	if (std::none_of(Args.begin(), Args.end(), [](const char* Arg) { return std::string_view(Arg).starts_with("--benchmark_repetitions"); }))
	{
		Args.push_back(DefaultRuns);
	}
	const int Count = int(Args.size());
	Args.push_back(nullptr);
	benchmark::ConsoleReporter Reporter;
	const int Result = RunBenchmarks(Count, Args.data(), Reporter);
	PrintSummary(AllRuns[0][1], "on", "vq-collector");
	PrintSummary(AllRuns[0][0], "off", "vq-collector");
	PrintSummary(AllRuns[1][1], "on", "HttpBenchServer");
	PrintSummary(AllRuns[1][0], "off", "HttpBenchServer");
	return Result;
}
