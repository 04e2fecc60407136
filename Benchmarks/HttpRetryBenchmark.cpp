// Requests per second of 100 KB POSTs on loopback through the retry manager against raw libcurl
// easy calls on one reused handle doing the same, all over one kept-alive connection to one
// cpp-httplib server in this process. The retry manager runs twice: queued (requests started
// without waiting for earlier ones, as the upload sends them) and one by one (each completion
// awaited before the next request, so two thread hand-offs per request count too). The summary
// lines give raw/managed for each (goal: at most 1.25).
#include "ConsoleManager.h"
#include "HostHttp.h"

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <httplib.h>

#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace
{
	constexpr size_t PayloadBytes = 100 * 1024;

	class FBenchServer
	{
	public:
		FBenchServer()
		{
			Server.set_tcp_nodelay(true);
			Server.set_keep_alive_max_count(1000000);
			Server.Post(".*", [](const httplib::Request&, httplib::Response& Response) { Response.set_content("ok", "text/plain"); });
			Port = Server.bind_to_any_port("127.0.0.1");
			Thread = std::thread([this]() { Server.listen_after_bind(); });
			while (!Server.is_running())
			{
				std::this_thread::yield();
			}
		}
		~FBenchServer()
		{
			Server.stop();
			Thread.join();
		}
		std::string Url() const { return "http://127.0.0.1:" + std::to_string(Port) + "/datavane/api/v1/public/data?SessionID=s"; }

	private:
		httplib::Server Server;
		std::thread Thread;
		int Port = 0;
	};

	FBenchServer& Server()
	{
		static FBenchServer Instance;
		return Instance;
	}

	const std::string& Payload()
	{
		static const std::string Bytes(PayloadBytes, '{');
		return Bytes;
	}

	size_t Discard(char*, size_t Size, size_t Count, void*) { return Size * Count; }

	void RawCurlEasy(benchmark::State& State)
	{
		CURL* Easy = curl_easy_init();
		curl_slist* Headers = curl_slist_append(nullptr, "Content-Type: application/json; charset=utf-8");
		Headers = curl_slist_append(Headers, "User-Agent: Bench/1.0");
		Headers = curl_slist_append(Headers, "Expect:");
		const std::string Url = Server().Url();
		curl_easy_setopt(Easy, CURLOPT_URL, Url.c_str());
		curl_easy_setopt(Easy, CURLOPT_NOSIGNAL, 1L);
		curl_easy_setopt(Easy, CURLOPT_HTTPHEADER, Headers);
		curl_easy_setopt(Easy, CURLOPT_WRITEFUNCTION, Discard);
		curl_easy_setopt(Easy, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
		curl_easy_setopt(Easy, CURLOPT_TIMEOUT_MS, 30000L);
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
		State.SetItemsProcessed(State.iterations());
		curl_slist_free_all(Headers);
		curl_easy_cleanup(Easy);
	}

	TSharedRef<IHttpRequest> MakeUpload(FHttpRetrySystem::FManager& Manager, const FString& Url)
	{
		TSharedRef<IHttpRequest> Request = Manager.CreateRequest();
		Request->SetHeader(TEXT("Content-Type"), TEXT("application/json; charset=utf-8"));
		Request->SetHeader(TEXT("User-Agent"), TEXT("Bench/1.0"));
		Request->SetURL(Url);
		Request->SetVerb(TEXT("POST"));
		Request->SetContent(TArray<uint8>(reinterpret_cast<const uint8*>(Payload().data()), int32(Payload().size())));
		return Request;
	}

	// Counts completions; a waiter blocks until a given number has arrived.
	struct FCompletions
	{
		std::mutex Mutex;
		std::condition_variable Arrived;
		int64 Done = 0;
		int64 Failed = 0;

		void Bind(IHttpRequest& Request)
		{
			Request.OnProcessRequestComplete() = FHttpRequestCompleteDelegate::CreateLambda(
				[this](FHttpRequestPtr, FHttpResponsePtr Response, bool bSucceeded) {
					std::lock_guard Guard(Mutex);
					Failed += !(bSucceeded && Response && Response->GetResponseCode() == 200);
					++Done;
					Arrived.notify_one();
				});
		}
		void WaitFor(int64 Count)
		{
			std::unique_lock Guard(Mutex);
			Arrived.wait(Guard, [&]() { return Done >= Count; });
		}
	};

	// One connection, like the raw loop: the module reads the limit when it starts.
	void LoadModuleWithOneConnection()
	{
		IConsoleManager::Get().FindConsoleVariable(TEXT("Http.MaxConnectionsPerHost"))->Set(TEXT("1"));
		FModuleManager::Get().LoadModule(TEXT("HTTP"));
	}

	// Each request waits for the previous one's completion: adds two thread hand-offs per request.
	void RetryManagerOneByOne(benchmark::State& State)
	{
		LoadModuleWithOneConnection();
		FHttpRetrySystem::FManager Manager(0, {});
		const FString Url = FString::FromUTF8(Server().Url().c_str());
		FCompletions Completions;
		int64 Sent = 0;
		for (auto _ : State)
		{
			TSharedRef<IHttpRequest> Request = MakeUpload(Manager, Url);
			Completions.Bind(*Request);
			Request->ProcessRequest();
			Manager.Update();
			Completions.WaitFor(++Sent);
		}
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
		LoadModuleWithOneConnection();
		FHttpRetrySystem::FManager Manager(0, {});
		const FString Url = FString::FromUTF8(Server().Url().c_str());
		FCompletions Completions;
		int64 Sent = 0;
		for (auto _ : State)
		{
			for (int64 Index = 0; Index < Batch; ++Index)
			{
				TSharedRef<IHttpRequest> Request = MakeUpload(Manager, Url);
				Completions.Bind(*Request);
				Request->ProcessRequest();
			}
			Manager.Update();
			Completions.WaitFor(Sent += Batch);
		}
		if (Completions.Failed > 0)
		{
			State.SkipWithError("managed request failed");
		}
		State.SetItemsProcessed(State.iterations() * Batch);
		FModuleManager::Get().UnloadModule(TEXT("HTTP"));
	}

	// Keeps each run's rate so that main can print the ratio after the usual table.
	class FRateReporter : public benchmark::ConsoleReporter
	{
	public:
		std::map<std::string, double> Rates;
		void ReportRuns(const std::vector<Run>& Runs) override
		{
			for (const Run& Each : Runs)
			{
				auto Found = Each.counters.find("items_per_second");
				if (Found != Each.counters.end())
				{
					Rates[Each.benchmark_name()] = Found->second;
				}
			}
			ConsoleReporter::ReportRuns(Runs);
		}
	};
}

BENCHMARK(RawCurlEasy)->UseRealTime()->MinTime(2.0);
BENCHMARK(RetryManagerQueued)->UseRealTime()->MinTime(2.0);
BENCHMARK(RetryManagerOneByOne)->UseRealTime()->MinTime(2.0);

int main(int argc, char** argv)
{
	curl_global_init(CURL_GLOBAL_DEFAULT);
	benchmark::Initialize(&argc, argv);
	FRateReporter Reporter;
	benchmark::RunSpecifiedBenchmarks(&Reporter);
	const double Raw = Reporter.Rates["RawCurlEasy/min_time:2.000/real_time"];
	for (const char* Name : { "RetryManagerQueued", "RetryManagerOneByOne" })
	{
		const double Managed = Reporter.Rates[std::string(Name) + "/min_time:2.000/real_time"];
		if (Raw > 0.0 && Managed > 0.0)
		{
			std::printf("%s: raw libcurl %.0f req/s, retry manager %.0f req/s, raw/managed = %.3f (goal <= 1.25)\n", Name, Raw,
				Managed, Raw / Managed);
		}
	}
	benchmark::Shutdown();
	return 0;
}
