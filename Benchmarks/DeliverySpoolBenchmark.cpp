// What the delivery spool costs where the game feels it: caching an event (AddToCache) and
// recording one through a provider (RecordEvent) with the spool on (each event also copied into
// the memory-mapped file of the payload being built) against off, and the idle Tick of a
// provider with an empty spool against one without a spool. The same typical event as the event
// cache's benchmark; payloads that fill up are taken out with the timer paused. The run ends with
// the on/off ratios. RecordEvent ticks the provider (timer paused) every 512 events, about a
// payload: a burst of several payloads between two ticks makes their files on the recording
// thread, which this does not measure. Run by hand: bin/DeliverySpoolBenchmark.
#include "AnalyticsProviderVQ.h"
#include "BenchmarkTimes.h"
#include "TypicalEvent.h"
#include "ConfigCache.h"
#include "LoopbackServer.h"
#include "PayloadJournal.h"
#include "TempDir.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

namespace
{
	const FString& EventName = TypicalEvent::Name();
	const auto& EventAttributes = TypicalEvent::Attributes;

	// The spool lives in a temp directory for the whole run.
	FTempDir& SpoolRoot()
	{
		static FTempDir Dir;
		return Dir;
	}

	void SetSpool(bool bOn)
	{
		GConfig->SetBool(TEXT("AnalyticsVQ.Delivery"), TEXT("Enabled"), bOn, GEngineIni);
		GConfig->SetString(TEXT("AnalyticsVQ.Delivery"), TEXT("SpoolDirectory"), *SpoolRoot().Path(), GEngineIni);
	}

	// Range(0): 1 with the spool's journal attached.
	void BM_AddToCache(benchmark::State& State)
	{
		FDeliveryCounters Counters;
		const TSharedPtr<FDeliverySpool> Spool = State.range(0) ? TSharedPtr<FDeliverySpool>(MakeShared<FDeliverySpool>(SpoolRoot().Path())) : TSharedPtr<FDeliverySpool>();
		std::unique_ptr<FPayloadJournal> Journal = Spool ? std::make_unique<FPayloadJournal>(Spool, 128000, Counters) : nullptr;
		FAnalyticsProviderVQEventCache Cache(102400, -1);
		Cache.SetDefaultAttributes(TypicalEvent::DefaultAttributes());
		Cache.SetJournal(Journal.get());
		if (Journal)
		{
			Journal->PrepareSpare();
		}
		int64 Added = 0;
		for (auto _ : State)
		{
			Cache.AddToCache(EventName, EventAttributes());
			// Looked at about once a payload, as a tick does: asking merges what the recording
			// threads' lanes hold.
			if (++Added % 512 == 0 && Cache.HasFlushesQueued())
			{
				State.PauseTiming();
				int32 NumEvents = 0;
				uint64 Ticket = 0;
				Cache.RecycleBuffer(Cache.TakePayload(NumEvents, Ticket));
				if (Journal)
				{
					FPayloadJournal::FFinished Finished = Journal->TakeFinished(Ticket);
					if (Finished.File)
					{
						Finished.File->Remove();
					}
					// As the provider's tick does between payloads.
					Journal->PrepareSpare();
				}
				State.ResumeTiming();
			}
		}
		Cache.SetJournal(nullptr);
	}
	BENCHMARK(BM_AddToCache)->Arg(0)->Arg(1);

	FLoopbackServer& Collector()
	{
		static FLoopbackServer Server;
		return Server;
	}

	TSharedPtr<FAnalyticsProviderVQ> MakeProvider(bool bSpool)
	{
		SetSpool(bSpool);
		FAnalyticsVQ::Config Config;
		Config.APIKeyVQ = bSpool ? TEXT("BenchSpoolOn") : TEXT("BenchSpoolOff");
		Config.APIServerVQ = Collector().BaseUrlText();
		TSharedPtr<FAnalyticsProviderVQ> Provider = MakeShared<FAnalyticsProviderVQ>(Config);
		Provider->SetTickOwner(Provider);
		return Provider;
	}

	void BM_RecordEvent(benchmark::State& State)
	{
		TSharedPtr<FAnalyticsProviderVQ> Provider = MakeProvider(State.range(0) != 0);
		int64 Recorded = 0;
		for (auto _ : State)
		{
			Provider->RecordEvent(FString(EventName), EventAttributes());
			// A frame's worth of events between two ticks (about one payload), as a game at a
			// high event rate: the tick takes the finished payload and readies the next file.
			if (++Recorded % 512 == 0)
			{
				State.PauseTiming();
				Provider->FlushEvents();
				Provider->Tick(0.0f);
				if (Recorded % 8192 == 0)
				{
					Provider->BlockUntilFlushed(10.0f);
				}
				State.ResumeTiming();
			}
		}
		Provider->BlockUntilFlushed(10.0f);
	}
	BENCHMARK(BM_RecordEvent)->Arg(0)->Arg(1);

	void BM_IdleTick(benchmark::State& State)
	{
		TSharedPtr<FAnalyticsProviderVQ> Provider = MakeProvider(State.range(0) != 0);
		// The first tick looks through the spool; the idle ticks after it are what is measured.
		Provider->Tick(0.0f);
		for (auto _ : State)
		{
			benchmark::DoNotOptimize(Provider->Tick(0.0f));
		}
	}
	BENCHMARK(BM_IdleTick)->Arg(0)->Arg(1);

	// Prints the console report and then the ratio of spool on to off for each benchmark (CPU
	// time: the HTTP thread's work while a payload is sent is not the recording thread's).
	class FRatioReporter : public FBenchmarkTimes
	{
	public:
		FRatioReporter() : FBenchmarkTimes(true) {}

		void Finalize() override
		{
			ConsoleReporter::Finalize();
			for (const std::string Name : { "BM_AddToCache", "BM_RecordEvent", "BM_IdleTick" })
			{
				const double Off = Find(Name + "/0");
				std::printf("%s, spool on / off: %.2f\n", Name.c_str(), Off > 0.0 ? Find(Name + "/1") / Off : 0.0);
			}
		}
	};
}

int main(int argc, char** argv)
{
	FModuleManager::Get().LoadModule(TEXT("HTTP"));
	LogAnalytics.SetVerbosity(ELogVerbosity::Error);
	FRatioReporter Reporter;
	return RunBenchmarks(argc, argv, Reporter);
}
