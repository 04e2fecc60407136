// Recording through a provider from 1 and from 8 threads at once, the typical event each time,
// with the provider ticked about once a millisecond on a ticker thread of its own (a fast frame
// rate) and its payloads posted to a loopback server that answers 200 and keeps nothing. Arg 0:
// the delivery spool off (events go into the recording threads' lanes), arg 1: on (each event
// goes into the payload and its spool file under the cache's lock, so that a crash keeps it).
// The run ends with the aggregate rate of 8 threads over that of one, for each. Run by hand:
// bin/ProviderThreadsBenchmark.
#include "AnalyticsProviderVQ.h"
#include "BenchmarkTimes.h"
#include "PeriodicThread.h"
#include "ConfigCache.h"
#include "TempDir.h"
#include "TypicalEvent.h"

#include <benchmark/benchmark.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

namespace
{
	// Answers every POST with 200 and drops the body.
	class FDiscardServer
	{
	public:
		FDiscardServer()
		{
			Server.set_tcp_nodelay(true);
			Server.set_keep_alive_max_count(1000000);
			Server.Post(".*", [](const httplib::Request&, httplib::Response& Response) { Response.set_content("ok", "text/plain"); });
			Port = Server.bind_to_any_port("127.0.0.1");
			Thread = std::thread([this] { Server.listen_after_bind(); });
			while (!Server.is_running())
			{
				std::this_thread::yield();
			}
		}
		~FDiscardServer()
		{
			Server.stop();
			Thread.join();
		}
		FString Url() const { return FString::Printf(TEXT("http://127.0.0.1:%d/"), Port); }

	private:
		httplib::Server Server;
		std::thread Thread;
		int Port = 0;
	};

	FDiscardServer& Collector()
	{
		static FDiscardServer Server;
		return Server;
	}

	FTempDir& SpoolRoot()
	{
		static FTempDir Dir;
		return Dir;
	}

	TSharedPtr<FAnalyticsProviderVQ> SharedProvider;
	// Ticks the provider on a thread of its own, a frame about every millisecond.
	std::unique_ptr<FPeriodicThread> Ticker;

	void BM_RecordEvent(benchmark::State& State)
	{
		if (State.thread_index() == 0)
		{
			GConfig->SetBool(TEXT("AnalyticsVQ.Delivery"), TEXT("Enabled"), State.range(0) != 0, GEngineIni);
			GConfig->SetString(TEXT("AnalyticsVQ.Delivery"), TEXT("SpoolDirectory"), *SpoolRoot().Path(), GEngineIni);
			FAnalyticsVQ::Config Config;
			Config.APIKeyVQ = TEXT("BenchThreads");
			Config.APIServerVQ = Collector().Url();
			SharedProvider = MakeShared<FAnalyticsProviderVQ>(Config);
			SharedProvider->SetTickOwner(SharedProvider);
			SharedProvider->SetDefaultEventAttributes(TArray<FAnalyticsEventAttribute>(TypicalEvent::DefaultAttributes()));
			Ticker = std::make_unique<FPeriodicThread>([] {
				++GFrameCounter;
				SharedProvider->Tick(0.001f);
			});
		}
		std::vector<FString> Names(512, TypicalEvent::Name());
		size_t Next = 0;
		for (auto _ : State)
		{
			SharedProvider->RecordEvent(std::move(Names[Next]), TypicalEvent::Attributes());
			if (++Next == Names.size())
			{
				State.PauseTiming();
				for (FString& Name : Names)
				{
					Name = TypicalEvent::Name();
				}
				Next = 0;
				State.ResumeTiming();
			}
		}
		State.SetItemsProcessed(State.iterations());
		if (State.thread_index() == 0)
		{
			Ticker.reset();
			SharedProvider->BlockUntilFlushed(30.0f);
			SharedProvider.Reset();
		}
	}
	// Fixed counts keep the data posted within reason; real time gives the aggregate rate.
	BENCHMARK(BM_RecordEvent)->Arg(0)->Arg(1)->Iterations(400000)->UseRealTime();
	BENCHMARK(BM_RecordEvent)->Arg(0)->Arg(1)->Threads(8)->Iterations(200000)->UseRealTime();

	class FScalingReporter : public FBenchmarkTimes
	{
	public:
		void Finalize() override
		{
			ConsoleReporter::Finalize();
			for (const char* Spool : { "0", "1" })
			{
				const double One = Find(std::string("BM_RecordEvent/") + Spool + "/iterations:400000/real_time");
				const double Eight = Find(std::string("BM_RecordEvent/") + Spool + "/iterations:200000/real_time/threads:8");
				std::printf("RecordEvent, spool %s, 8 threads / 1 thread, events per second: %.2f\n", Spool[0] == '1' ? "on" : "off", Eight > 0.0 ? One / Eight : 0.0);
			}
		}
	};
}

int main(int argc, char** argv)
{
	FModuleManager::Get().LoadModule(TEXT("HTTP"));
	LogAnalytics.SetVerbosity(ELogVerbosity::Error);
	FScalingReporter Reporter;
	return RunBenchmarks(argc, argv, Reporter);
}
