// Requests per second of 100 KB POSTs on loopback through the retry manager against raw libcurl
// easy calls on one reused handle doing the same, all over one kept-alive connection to one
// cpp-httplib server in another process (HttpBenchServer, beside this program). The retry manager
// runs twice: queued (requests started without waiting for earlier ones, as the upload sends them)
// and one by one (each completion awaited before the next request, so the thread hand-offs of each
// request count too). Each managed request takes a fresh copy of the body, as the upload hands
// over a payload buffer of its own; one by one makes the next copy while the request before is
// on its way. Each run also reports the context switches and the CPU time of this process
// per request. The summary lines give raw/managed for each (goal: at most 1.25): per repetition,
// then their min, median and max. Run it as
//   HttpRetryBenchmark --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
// so that the load of a shared machine falls on all three alike. RetryManagerIdleUpdate is the
// per-frame Update of a manager with nothing in flight.
#include "BenchServerProcess.h"
#include "ConsoleManager.h"
#include "HostHttp.h"

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <sys/resource.h>

namespace
{
	constexpr size_t PayloadBytes = 100 * 1024;

	// Started on first use, stopped when this program exits.
	FBenchServerProcess& Server()
	{
		static FBenchServerProcess Instance;
		return Instance;
	}

	// Where every request of this benchmark goes.
	std::string RequestUrl()
	{
		return Server().BaseUrl() + "datavane/api/v1/public/data?SessionID=s";
	}

	// What every thread of this process has used so far: context switches (voluntary and
	// involuntary) and CPU seconds (user and system).
	struct FProcessUsage
	{
		long Switches = 0;
		double CpuSeconds = 0.0;

		static FProcessUsage Now()
		{
			rusage Usage{};
			getrusage(RUSAGE_SELF, &Usage);
			const auto Seconds = [](const timeval& Time) { return double(Time.tv_sec) + double(Time.tv_usec) * 1e-6; };
			return { Usage.ru_nvcsw + Usage.ru_nivcsw, Seconds(Usage.ru_utime) + Seconds(Usage.ru_stime) };
		}
	};

	// Per request since Before: the switches, and the CPU time of the whole process (the HTTP
	// thread's included, which the benchmark's own CPU column leaves out).
	void ReportUsage(benchmark::State& State, const FProcessUsage& Before, int64 Requests)
	{
		if (Requests > 0)
		{
			const FProcessUsage After = FProcessUsage::Now();
			State.counters["switches_per_req"] = double(After.Switches - Before.Switches) / double(Requests);
			State.counters["cpu_us_per_req"] = (After.CpuSeconds - Before.CpuSeconds) * 1e6 / double(Requests);
		}
	}

	const std::string& Payload()
	{
		static const std::string Bytes(PayloadBytes, '{');
		return Bytes;
	}

	size_t Discard(char*, size_t Size, size_t Count, void*) { return Size * Count; }

	bool SkipWithoutServer(benchmark::State& State)
	{
		if (!Server().IsRunning())
		{
			State.SkipWithError("HttpBenchServer did not start");
			return true;
		}
		return false;
	}

	void RawCurlEasy(benchmark::State& State)
	{
		if (SkipWithoutServer(State))
		{
			return;
		}
		CURL* Easy = curl_easy_init();
		curl_slist* Headers = curl_slist_append(nullptr, "Content-Type: application/json; charset=utf-8");
		Headers = curl_slist_append(Headers, "User-Agent: Bench/1.0");
		Headers = curl_slist_append(Headers, "Expect:");
		const std::string Url = RequestUrl();
		curl_easy_setopt(Easy, CURLOPT_URL, Url.c_str());
		curl_easy_setopt(Easy, CURLOPT_NOSIGNAL, 1L);
		curl_easy_setopt(Easy, CURLOPT_HTTPHEADER, Headers);
		curl_easy_setopt(Easy, CURLOPT_WRITEFUNCTION, Discard);
		curl_easy_setopt(Easy, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
		curl_easy_setopt(Easy, CURLOPT_TIMEOUT_MS, 30000L);
		const FProcessUsage Usage = FProcessUsage::Now();
		for (auto _ : State)
		{
			curl_easy_setopt(Easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(Payload().size()));
			curl_easy_setopt(Easy, CURLOPT_POSTFIELDS, Payload().data());
			if (curl_easy_perform(Easy) != CURLE_OK)
			{
				State.SkipWithError("raw request failed");
				break;
			}
		}
		ReportUsage(State, Usage, State.iterations());
		State.SetItemsProcessed(State.iterations());
		curl_slist_free_all(Headers);
		curl_easy_cleanup(Easy);
	}

	// A payload's bytes, as the upload hands its finished payload buffer over.
	TArray<uint8> MakeContent()
	{
		return TArray<uint8>(reinterpret_cast<const uint8*>(Payload().data()), int32(Payload().size()));
	}

	TSharedRef<IHttpRequest> MakeUpload(FHttpRetrySystem::FManager& Manager, const FString& Url, TArray<uint8>&& Content)
	{
		TSharedRef<IHttpRequest> Request = Manager.CreateRequest();
		Request->SetHeader(TEXT("Content-Type"), TEXT("application/json; charset=utf-8"));
		Request->SetHeader(TEXT("User-Agent"), TEXT("Bench/1.0"));
		Request->SetURL(Url);
		Request->SetVerb(TEXT("POST"));
		Request->SetContent(std::move(Content));
		return Request;
	}

	// Counts completions; a waiter blocks until a given number has arrived. Only the completion
	// that reaches that number wakes it, and after letting go of the lock, so the waiter adds one
	// hand-off per wait and no more, as a caller that does not wait at all would.
	struct FCompletions
	{
		std::mutex Mutex;
		std::condition_variable Arrived;
		int64 Done = 0;
		int64 Failed = 0;
		int64 Awaited = 0;

		void Bind(IHttpRequest& Request)
		{
			Request.OnProcessRequestComplete() = FHttpRequestCompleteDelegate::CreateLambda(
				[this](FHttpRequestPtr, FHttpResponsePtr Response, bool bSucceeded) {
					bool bWake = false;
					{
						std::lock_guard Guard(Mutex);
						Failed += !(bSucceeded && Response && Response->GetResponseCode() == 200);
						bWake = ++Done == Awaited;
					}
					if (bWake)
					{
						Arrived.notify_one();
					}
				});
		}
		void WaitFor(int64 Count)
		{
			std::unique_lock Guard(Mutex);
			Awaited = Count;
			Arrived.wait(Guard, [&]() { return Done >= Count; });
		}
	};

	// One connection, like the raw loop: the module reads the limit when it starts.
	void LoadModuleWithOneConnection()
	{
		IConsoleManager::Get().FindConsoleVariable(TEXT("Http.MaxConnectionsPerHost"))->Set(TEXT("1"));
		FModuleManager::Get().LoadModule(TEXT("HTTP"));
	}

	// Each request waits for the previous one's completion, so every hand-off between this thread
	// and the HTTP thread lies on the path of each request.
	void RetryManagerOneByOne(benchmark::State& State)
	{
		if (SkipWithoutServer(State))
		{
			return;
		}
		LoadModuleWithOneConnection();
		FHttpRetrySystem::FManager Manager(0, {});
		const FString Url = FString::FromUTF8(RequestUrl().c_str());
		FCompletions Completions;
		int64 Sent = 0;
		const FProcessUsage Usage = FProcessUsage::Now();
		TArray<uint8> Content = MakeContent();
		for (auto _ : State)
		{
			TSharedRef<IHttpRequest> Request = MakeUpload(Manager, Url, std::move(Content));
			Completions.Bind(*Request);
			Request->ProcessRequest();
			Manager.Update();
			// The next payload is made while this one is on its way, as a game goes on recording
			// while an upload runs; the raw loop sends one buffer again and again.
			Content = MakeContent();
			Completions.WaitFor(++Sent);
		}
		ReportUsage(State, Usage, Sent);
		if (Completions.Failed > 0)
		{
			State.SkipWithError("managed request failed");
		}
		State.SetItemsProcessed(State.iterations());
		FModuleManager::Get().UnloadModule(TEXT("HTTP"));
	}

	// As the upload sends: requests are started without waiting for earlier ones (Batch at a
	// time), and the HTTP thread sends them one after another over the one connection.
	void RetryManagerQueued(benchmark::State& State)
	{
		constexpr int64 Batch = 16;
		if (SkipWithoutServer(State))
		{
			return;
		}
		LoadModuleWithOneConnection();
		FHttpRetrySystem::FManager Manager(0, {});
		const FString Url = FString::FromUTF8(RequestUrl().c_str());
		FCompletions Completions;
		int64 Sent = 0;
		const FProcessUsage Usage = FProcessUsage::Now();
		for (auto _ : State)
		{
			for (int64 Index = 0; Index < Batch; ++Index)
			{
				TSharedRef<IHttpRequest> Request = MakeUpload(Manager, Url, MakeContent());
				Completions.Bind(*Request);
				Request->ProcessRequest();
			}
			Manager.Update();
			Completions.WaitFor(Sent += Batch);
		}
		ReportUsage(State, Usage, Sent);
		if (Completions.Failed > 0)
		{
			State.SkipWithError("managed request failed");
		}
		State.SetItemsProcessed(State.iterations() * Batch);
		FModuleManager::Get().UnloadModule(TEXT("HTTP"));
	}

	// The per-frame Update of a manager with nothing in flight or waiting, as a provider's tick
	// calls it between uploads (the HTTP module running, as in a game).
	void RetryManagerIdleUpdate(benchmark::State& State)
	{
		FModuleManager::Get().LoadModule(TEXT("HTTP"));
		FHttpRetrySystem::FManager Manager(0, {});
		for (auto _ : State)
		{
			benchmark::DoNotOptimize(Manager.Update());
		}
		FModuleManager::Get().UnloadModule(TEXT("HTTP"));
	}

	// Keeps the rate of every repetition, in the order they ran, by benchmark function.
	class FRateReporter : public benchmark::ConsoleReporter
	{
	public:
		std::map<std::string, std::vector<double>> Rates;
		void ReportRuns(const std::vector<Run>& Runs) override
		{
			for (const Run& Each : Runs)
			{
				auto Found = Each.counters.find("items_per_second");
				if (Each.run_type == Run::RT_Iteration && !Each.error_occurred && Found != Each.counters.end())
				{
					Rates[Each.run_name.function_name].push_back(Found->second);
				}
			}
			ConsoleReporter::ReportRuns(Runs);
		}
	};

	double Median(std::vector<double> Values)
	{
		std::sort(Values.begin(), Values.end());
		return Values[Values.size() / 2];
	}

	// raw/managed for each pair of repetitions, their min, median and max, and the ratio of the
	// median rates.
	void PrintRatios(const FRateReporter& Reporter, const char* Name)
	{
		const auto Raw = Reporter.Rates.find("RawCurlEasy");
		const auto Managed = Reporter.Rates.find(Name);
		if (Raw == Reporter.Rates.end() || Managed == Reporter.Rates.end())
		{
			return;
		}
		std::vector<double> Ratios;
		for (size_t Index = 0; Index < std::min(Raw->second.size(), Managed->second.size()); ++Index)
		{
			std::printf("%s run %zu: raw libcurl %.0f req/s, retry manager %.0f req/s, raw/managed = %.3f\n", Name, Index + 1,
				Raw->second[Index], Managed->second[Index], Raw->second[Index] / Managed->second[Index]);
			Ratios.push_back(Raw->second[Index] / Managed->second[Index]);
		}
		if (Ratios.empty())
		{
			return;
		}
		std::sort(Ratios.begin(), Ratios.end());
		std::printf("%s: raw/managed min %.3f, median %.3f, max %.3f over %zu runs; of the median rates %.3f (goal <= 1.25)\n",
			Name, Ratios.front(), Ratios[Ratios.size() / 2], Ratios.back(), Ratios.size(), Median(Raw->second) / Median(Managed->second));
	}
}

BENCHMARK(RawCurlEasy)->UseRealTime()->MinTime(0.5);
BENCHMARK(RetryManagerQueued)->UseRealTime()->MinTime(0.5);
BENCHMARK(RetryManagerOneByOne)->UseRealTime()->MinTime(0.5);
BENCHMARK(RetryManagerIdleUpdate);

int main(int argc, char** argv)
{
	curl_global_init(CURL_GLOBAL_DEFAULT);
	benchmark::Initialize(&argc, argv);
	FRateReporter Reporter;
	benchmark::RunSpecifiedBenchmarks(&Reporter);
	for (const char* Name : { "RetryManagerQueued", "RetryManagerOneByOne" })
	{
		PrintRatios(Reporter, Name);
	}
	benchmark::Shutdown();
	return 0;
}
