// What the worker keeps from one transfer to the next, and how it is woken. Requests to one host
// that follow each other reuse one libcurl handle, so nothing of an earlier request (verb, body,
// headers, transport limits) may reach a later one; and work handed over while the worker is awake, or
// from a completion on the worker itself, must never wait for a wake-up that nobody sends (the
// worker's poll timeout is a second, so a lost wake-up shows as a request that takes that long).
#include "HttpTestSupport.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

using HttpWorkerReuseTest = FHttpModuleTest;

namespace
{
	using FClock = std::chrono::steady_clock;

	// Answers "reply:<method>:<body>", and only after 1.2 s on /slow.
	void Reply(const httplib::Request& Request, httplib::Response& Response, size_t)
	{
		if (Request.path == "/slow")
		{
			std::this_thread::sleep_for(std::chrono::milliseconds(1200));
		}
		Response.set_content("reply:" + Request.method + ":" + Request.body, "text/plain");
	}

	void KeepMax(std::atomic<int64>& Slowest, FClock::time_point Sent)
	{
		const int64 Took = std::chrono::duration_cast<std::chrono::milliseconds>(FClock::now() - Sent).count();
		int64 Seen = Slowest.load();
		while (Took > Seen && !Slowest.compare_exchange_weak(Seen, Took))
		{
		}
	}

	// Sends Request and waits for its completion; the probe holds the outcome.
	void SendAndWait(IHttpRequest& Request, FCompletionProbe& Done)
	{
		Done.Bind(Request);
		ASSERT_TRUE(Request.ProcessRequest());
		ASSERT_TRUE(Done.Wait());
	}
}

TEST_F(HttpWorkerReuseTest, LaterRequestsToAHostCarryNothingOfEarlierOnes)
{
	FLoopbackServer& Server = StartServer(Reply);
	struct
	{
		const char* Verb;
		std::vector<std::pair<const TCHAR*, const TCHAR*>> Headers;
		std::string Body;
		const char* Reply; // the response body, empty for HEAD
	} Cases[] = {
		{ "POST", { { TEXT("X-First"), TEXT("1") }, { TEXT("Content-Type"), TEXT("application/json") } }, "first-body",
			"reply:POST:first-body" },
		{ "GET", {}, "", "reply:GET:" },
		{ "PUT", { { TEXT("X-Put"), TEXT("yes") } }, "put-body", "reply:PUT:put-body" },
		{ "HEAD", {}, "", "" },
		{ "GET", {}, "", "reply:GET:" },    // a body is read again after HEAD
		{ "DELETE", {}, "", "reply:DELETE:" },
		{ "POST", {}, "", "reply:POST:" },  // not sent as DELETE
		{ "GET", { { TEXT("X-Last"), TEXT("z") } }, "", "reply:GET:" },
	};
	for (const auto& Case : Cases)
	{
		TSharedRef<IHttpRequest> Request = FHttpModule::Get().CreateRequest();
		Request->SetURL(Server.Url("/echo"));
		Request->SetVerb(FString::FromUTF8(Case.Verb));
		for (const auto& [Name, Value] : Case.Headers)
		{
			Request->SetHeader(Name, Value);
		}
		Request->SetContentAsString(FString::FromUTF8(Case.Body.c_str()));
		FCompletionProbe Done;
		SendAndWait(*Request, Done);
		ASSERT_TRUE(Done.bSucceeded) << Case.Verb;
		EXPECT_EQ(Done.GetResponse()->GetContentAsString().ToUTF8(), Case.Reply) << Case.Verb;
	}

	const std::vector<FCapturedRequest> Seen = Server.Requests();
	ASSERT_EQ(Seen.size(), std::size(Cases));
	for (size_t Index = 0; Index < Seen.size(); ++Index)
	{
		const auto& Case = Cases[Index];
		const FCapturedRequest& Arrived = Seen[Index];
		EXPECT_EQ(Arrived.Method, Case.Verb) << Index;
		EXPECT_EQ(Arrived.Body, Case.Body) << Index;
		for (const char* Name : { "X-First", "X-Put", "X-Last", "Content-Type" })
		{
			const bool bSet = std::any_of(Case.Headers.begin(), Case.Headers.end(),
				[Name](const auto& Header) { return FString(Header.first) == FString::FromUTF8(Name); });
			EXPECT_EQ(Arrived.HeaderCount(Name), bSet ? 1u : 0u) << Index << " " << Name;
		}
		if (Case.Body.empty())
		{
			EXPECT_TRUE(Arrived.Header("Content-Length").empty() || Arrived.Header("Content-Length") == "0") << Index;
		}
	}
}

TEST_F(HttpWorkerReuseTest, TransportLimitsEndWithTheirRequest)
{
	FLoopbackServer& Server = StartServer(Reply);
	struct
	{
		const char* What;
		std::vector<std::pair<const TCHAR*, const TCHAR*>> Limits;
	} Cases[] = {
		{ "total timeout", { { TEXT("Http.TotalTimeoutSeconds"), TEXT("0.2") } } },
		{ "low-speed limit", { { TEXT("Http.LowSpeedLimitBytesPerSecond"), TEXT("1000000") }, { TEXT("Http.LowSpeedTimeSeconds"), TEXT("1") } } },
	};
	// Off for both requests of each case, so that only the limit under test can end one early.
	FScopedSetting NoLowSpeedCheck(TEXT("Http.LowSpeedLimitBytesPerSecond"), TEXT("0"));
	for (const auto& Case : Cases)
	{
		{
			std::vector<std::unique_ptr<FScopedSetting>> Limits;
			for (const auto& [Name, Value] : Case.Limits)
			{
				Limits.push_back(std::make_unique<FScopedSetting>(Name, Value));
			}
			TSharedRef<IHttpRequest> Hurried = FHttpModule::Get().CreateRequest();
			Hurried->SetURL(Server.Url("/slow"));
			FCompletionProbe Done;
			SendAndWait(*Hurried, Done);
			EXPECT_FALSE(Done.bSucceeded) << Case.What;
		}
		// The same host, so the handle that gave up sends this one, without the limit.
		TSharedRef<IHttpRequest> Patient = FHttpModule::Get().CreateRequest();
		Patient->SetURL(Server.Url("/slow"));
		FCompletionProbe Done;
		SendAndWait(*Patient, Done);
		EXPECT_TRUE(Done.bSucceeded) << Case.What;
		const FHttpResponsePtr Response = Done.GetResponse();
		EXPECT_EQ(Response.IsValid() ? Response->GetContentAsString().ToUTF8() : "", "reply:GET:") << Case.What;
	}
}

TEST_F(HttpWorkerReuseTest, WorkHandedOverWhileTheWorkerIsAwakeIsNotLeftWaiting)
{
	FLoopbackServer& Server = StartServer(Reply);
	constexpr int32 ChainLength = 20;
	constexpr int32 Senders = 4;
	constexpr int32 PerSender = 15;

	// Each completion starts the next request on the worker itself.
	std::atomic<int32> Chained{ 0 };
	std::atomic<int64> SlowestChainLink{ 0 };
	std::function<void()> SendNext = [&]() {
		TSharedRef<IHttpRequest> Request = FHttpModule::Get().CreateRequest();
		Request->SetURL(Server.Url("/chain"));
		const FClock::time_point Sent = FClock::now();
		Request->OnProcessRequestComplete() = FHttpRequestCompleteDelegate::CreateLambda(
			[&, Sent](FHttpRequestPtr, FHttpResponsePtr, bool bSucceeded) {
				KeepMax(SlowestChainLink, Sent);
				if (bSucceeded && ++Chained < ChainLength)
				{
					SendNext();
				}
			});
		Request->ProcessRequest();
	};
	SendNext();

	// Meanwhile other threads send one request after another, each awaited, so they keep finding
	// the worker asleep, awake, or about to sleep.
	std::atomic<int64> SlowestSent{ 0 };
	std::atomic<int32> Succeeded{ 0 };
	std::vector<std::thread> Threads;
	for (int32 Sender = 0; Sender < Senders; ++Sender)
	{
		Threads.emplace_back([&]() {
			for (int32 Index = 0; Index < PerSender; ++Index)
			{
				TSharedRef<IHttpRequest> Request = FHttpModule::Get().CreateRequest();
				Request->SetURL(Server.Url("/sender"));
				FCompletionProbe Done;
				const FClock::time_point Sent = FClock::now();
				Done.Bind(*Request);
				Request->ProcessRequest();
				if (!Done.Wait())
				{
					return;
				}
				KeepMax(SlowestSent, Sent);
				Succeeded += Done.bSucceeded ? 1 : 0;
			}
		});
	}
	for (std::thread& Thread : Threads)
	{
		Thread.join();
	}
	const FClock::time_point End = FClock::now() + std::chrono::seconds(10);
	while (Chained < ChainLength && FClock::now() < End)
	{
		std::this_thread::yield();
	}
	// Ends what is still in flight (its completion stops the chain) before the locals go.
	FModuleManager::Get().UnloadModule(TEXT("HTTP"));
	EXPECT_EQ(Chained, ChainLength);
	EXPECT_EQ(Succeeded, Senders * PerSender);
	// A request on loopback takes milliseconds; one that missed its wake-up takes the poll's second.
	EXPECT_LT(SlowestChainLink, 800);
	EXPECT_LT(SlowestSent, 800);
}
