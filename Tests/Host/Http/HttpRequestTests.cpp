// Plain requests against real servers on 127.0.0.1: what arrives, what comes back, and the
// limits that protect the caller (refused headers and URLs, timeouts, the body cap, shutdown).
#include "HttpTestSupport.h"
#include "LogCapture.h"

#include <httplib.h>

#include <chrono>
#include <cstring>
#include <string_view>

using HttpRequestTest = FHttpModuleTest;

namespace
{
	// The request comes back unstarted and with no completion handler, so a test can still add
	// headers, a body and a probe. The verb is passed on exactly as given, which lets one test set
	// a lower-case post and check that POST arrives.
	TSharedRef<IHttpRequest> NewRequest(const FString& URL, const TCHAR* Verb = TEXT("GET"))
	{
		TSharedRef<IHttpRequest> Request = FHttpModule::Get().CreateRequest();
		Request->SetURL(URL);
		Request->SetVerb(Verb);
		return Request;
	}

	// For use inside server handlers. The length comes from the std::string, so a body with NUL
	// bytes goes back whole.
	void Answer(httplib::Response& Response, int Status, const std::string& Body = "ok")
	{
		Response.status = Status;
		Response.set_content(Body, "text/plain");
	}
}

TEST_F(HttpRequestTest, ModuleIsRegisteredAndStartsItsThread)
{
	EXPECT_TRUE(FModuleManager::Get().IsModuleLoaded(TEXT("HTTP")));
	EXPECT_TRUE(FHttpModule::IsAvailable());
	// The module is taken down and brought up again within one test, so IsAvailable is checked in
	// both states and a second start in the same process is covered.
	FModuleManager::Get().UnloadModule(TEXT("HTTP"));
	EXPECT_FALSE(FModuleManager::Get().IsModuleLoaded(TEXT("HTTP")));
	EXPECT_FALSE(FHttpModule::IsAvailable());
	FModuleManager::Get().LoadModule(TEXT("HTTP"));
	EXPECT_TRUE(FHttpModule::IsAvailable());
}

TEST_F(HttpRequestTest, PostAndGetArriveAsSent)
{
	FLoopbackServer& Server = StartServer([](const httplib::Request& Request, httplib::Response& Response, size_t) {
		Response.set_header("X-Reply", "yes");
		Answer(Response, 201, "echo:" + Request.body);
	});
	// The length is explicit because the data holds a NUL: seven characters of JSON, the NUL and
	// 0xFF make 9. Without it the string would end at the NUL, and a body handled as text would go
	// unnoticed.
	const std::string Bytes("{\"a\":1}\0\xff", 9);
	TSharedRef<IHttpRequest> Post = NewRequest(Server.Url("/data?SessionID=%7Babc%7D&AppID=k"), TEXT("post"));
	Post->SetHeader(TEXT("Content-Type"), TEXT("application/json; charset=utf-8"));
	Post->SetContent(TArray<uint8>(reinterpret_cast<const uint8*>(Bytes.data()), int32(Bytes.size())));
	FCompletionProbe PostDone;
	// Bound before the start, because the completion runs on the HTTP thread and could otherwise
	// come before there is a handler.
	PostDone.Bind(*Post);
	// The body can't be taken while a transfer may still read it.
	EXPECT_TRUE(Post->TakeContent().IsEmpty());
	ASSERT_TRUE(Post->ProcessRequest());
	// Waiting here, before the GET is started, fixes the order in which the server records the
	// two: Seen[0] is the POST, Seen[1] the GET.
	ASSERT_TRUE(PostDone.Wait());

	TSharedRef<IHttpRequest> Get = NewRequest(Server.Url("/SendEvent.1?EventName=Kill&AttributeName0=Mode"));
	Get->SetHeader(TEXT("Content-Type"), TEXT("text/plain"));
	Get->SetHeader(TEXT("User-Agent"), TEXT("Test/1.0"));
	FCompletionProbe GetDone;
	GetDone.Bind(*Get);
	ASSERT_TRUE(Get->ProcessRequest());
	ASSERT_TRUE(GetDone.Wait());

	const std::vector<FCapturedRequest> Seen = Server.Requests();
	ASSERT_EQ(Seen.size(), 2u);
	EXPECT_EQ(Seen[0].Method, "POST");
	// Compared with the escapes still in place: %7B and %7D must be neither decoded nor escaped a
	// second time on the way.
	EXPECT_EQ(Seen[0].Target, "/data?SessionID=%7Babc%7D&AppID=k");
	EXPECT_EQ(Seen[0].Body, Bytes);
	EXPECT_EQ(Seen[0].Header("Content-Type"), "application/json; charset=utf-8");
	// With an Expect: 100-continue header a client may hold its body back until the server agrees,
	// which costs an extra wait per upload.
	EXPECT_EQ(Seen[0].HeaderCount("Expect"), 0u);
	EXPECT_EQ(Seen[1].Method, "GET");
	EXPECT_EQ(Seen[1].Target, "/SendEvent.1?EventName=Kill&AttributeName0=Mode");
	EXPECT_EQ(Seen[1].Header("User-Agent"), "Test/1.0");
	EXPECT_EQ(Seen[1].Header("Content-Type"), "text/plain");
	EXPECT_TRUE(Seen[1].Body.empty());

	for (FCompletionProbe* Probe : { &PostDone, &GetDone })
	{
		EXPECT_EQ(Probe->Calls, 1);
		EXPECT_TRUE(Probe->bSucceeded);
		EXPECT_TRUE(Probe->bOnHttpThread);
	}
	const FHttpResponsePtr Response = PostDone.GetResponse();
	ASSERT_TRUE(Response.IsValid());
	EXPECT_EQ(Response->GetResponseCode(), 201);
	// 0xFF never occurs in valid UTF-8, so the expected text goes through FromUTF8 with the same
	// length instead of being a literal.
	EXPECT_EQ(Response->GetContentAsString(), FString(TEXT("echo:")) + FString::FromUTF8(Bytes.data(), int32(Bytes.size())));
	EXPECT_EQ(Response->GetHeader(TEXT("x-reply")), TEXT("yes"));
	EXPECT_TRUE(Post->GetResponse() == Response);

	// Once answered, the body's buffer can be had back, and only once.
	const TArray<uint8> Taken = Post->TakeContent();
	EXPECT_EQ(std::string(reinterpret_cast<const char*>(Taken.GetData()), size_t(Taken.Num())), Bytes);
	EXPECT_TRUE(Post->GetContent().IsEmpty());
	EXPECT_TRUE(Post->TakeContent().IsEmpty());
}

TEST_F(HttpRequestTest, LaterHeaderReplacesEarlierIgnoringCase)
{
	FLoopbackServer& Server = StartServer([](const httplib::Request&, httplib::Response& Response, size_t) { Answer(Response, 200); });
	TSharedRef<IHttpRequest> Request = NewRequest(Server.Url(), TEXT("POST"));
	Request->SetHeader(TEXT("Content-Type"), TEXT("text/plain"));
	Request->SetHeader(TEXT("X-Custom"), TEXT("first"));
	// Differs from the first name only in case, so it must replace that entry. X-Custom, set in
	// between, has to survive the replacement.
	Request->SetHeader(TEXT("content-type"), TEXT("application/json; charset=utf-8"));
	EXPECT_EQ(Request->GetHeader(TEXT("CONTENT-TYPE")), TEXT("application/json; charset=utf-8"));
	FCompletionProbe Done;
	Done.Bind(*Request);
	ASSERT_TRUE(Request->ProcessRequest());
	ASSERT_TRUE(Done.Wait());
	const FCapturedRequest Seen = Server.Requests().at(0);
	EXPECT_EQ(Seen.HeaderCount("Content-Type"), 1u);
	EXPECT_EQ(Seen.Header("Content-Type"), "application/json; charset=utf-8");
	EXPECT_EQ(Seen.Header("X-Custom"), "first");
}

TEST_F(HttpRequestTest, UnsafeHeadersAndUrlsAreRefused)
{
	FLoopbackServer& Server = StartServer([](const httplib::Request&, httplib::Response& Response, size_t) { Answer(Response, 200); });
	// Three bad values, three bad names, then three bad URLs. Each row is wrong in one field only,
	// so a row that isn't refused points at the check that failed. The NUL row gives its length,
	// 3, or the string would stop after the v.
	struct
	{
		const char* What;
		FString URL;
		FString Name;
		FString Value;
	} Cases[] = {
		{ "CR LF in value", Server.Url(), TEXT("X-A"), TEXT("v\r\nX-Injected: 1") },
		{ "LF in value", Server.Url(), TEXT("X-A"), TEXT("v\nX-Injected: 1") },
		{ "NUL in value", Server.Url(), TEXT("X-A"), FString(u"v\0w", 3) },
		{ "CR LF in name", Server.Url(), TEXT("X-A\r\nX-Injected"), TEXT("1") },
		{ "colon in name", Server.Url(), TEXT("X-A: 1\r\nX"), TEXT("1") },
		{ "empty name", Server.Url(), TEXT(""), TEXT("1") },
		{ "ftp URL", TEXT("ftp://127.0.0.1/file"), TEXT("X-A"), TEXT("1") },
		{ "file URL", TEXT("file:///etc/passwd"), TEXT("X-A"), TEXT("1") },
		{ "no URL", TEXT(""), TEXT("X-A"), TEXT("1") },
	};
	for (const auto& Case : Cases)
	{
		// A fresh capture for each row, so the warning of an earlier row can't satisfy the check
		// at the end of this one.
		FLogCapture Log;
		TSharedRef<IHttpRequest> Request = NewRequest(Case.URL);
		Request->SetHeader(Case.Name, Case.Value);
		FCompletionProbe Done;
		Done.Bind(*Request);
		// A refusal is reported twice: by the false result, and by a completion that still comes
		// on the HTTP thread. That is why the probe has to be waited for even though nothing was
		// started.
		EXPECT_FALSE(Request->ProcessRequest()) << Case.What;
		ASSERT_TRUE(Done.Wait()) << Case.What;
		EXPECT_EQ(Done.Calls, 1) << Case.What;
		EXPECT_FALSE(Done.bSucceeded) << Case.What;
		EXPECT_TRUE(Done.bOnHttpThread) << Case.What;
		EXPECT_FALSE(Done.GetResponse().IsValid()) << Case.What;
		EXPECT_TRUE(Log.Contains(TEXT("LogHttp: Warning: Refused an HTTP GET request"))) << Case.What << Log.Dump();
	}
	// Six of the rows point at this live server, so a count of zero shows they were refused before
	// anything was sent.
	EXPECT_EQ(Server.RequestCount(), 0u);
}

TEST_F(HttpRequestTest, FailuresCompleteOnceWithoutResponse)
{
	// Short, so that the row whose server never answers ends well inside the 3 s bound checked
	// below.
	FScopedSetting Timeout(TEXT("Http.TotalTimeoutSeconds"), TEXT("0.3"));
	FSilentListener Silent;
	FLoopbackServer& Redirecting = StartServer([](const httplib::Request&, httplib::Response& Response, size_t) {
		Response.set_redirect("http://127.0.0.1:1/elsewhere");
	});
	// Success means that a response arrived, whatever its status: the 302 row succeeds. Code 0
	// stands for no response at all.
	struct
	{
		const char* What;
		FString URL;
		bool bSucceeded;
		int32 Code;
	} Cases[] = {
		{ "connection refused", FString::Printf(TEXT("http://127.0.0.1:%d/"), RefusingPort()), false, 0 },
		{ "server never answers", Silent.Url(), false, 0 },
		{ "redirect is not followed", Redirecting.Url(), true, 302 },
	};
	for (const auto& Case : Cases)
	{
		TSharedRef<IHttpRequest> Request = NewRequest(Case.URL);
		// Four bytes, which the TakeContent check at the end counts: 4 after a response, 0 in the
		// two rows without one.
		Request->SetContentAsString(TEXT("body"));
		FCompletionProbe Done;
		Done.Bind(*Request);
		const auto Start = std::chrono::steady_clock::now();
		// True even when the connection will be refused: the start only reports that the request
		// was accepted, and network failures come through the completion.
		ASSERT_TRUE(Request->ProcessRequest()) << Case.What;
		// The wait is longer than the 3 s bound, so a completion after, say, 4 s fails as too slow
		// rather than as missing.
		ASSERT_TRUE(Done.Wait(5.0)) << Case.What;
		EXPECT_LT(std::chrono::steady_clock::now() - Start, std::chrono::seconds(3)) << Case.What;
		EXPECT_EQ(Done.Calls, 1) << Case.What;
		EXPECT_EQ(Done.bSucceeded, Case.bSucceeded) << Case.What;
		const FHttpResponsePtr Response = Done.GetResponse();
		EXPECT_EQ(Response.IsValid() ? Response->GetResponseCode() : 0, Case.Code) << Case.What;
		// Without an answer a transfer may not have let go of the body: it stays with the request.
		EXPECT_EQ(Request->TakeContent().Num(), Response.IsValid() ? 4 : 0) << Case.What;
	}
	EXPECT_EQ(Redirecting.RequestCount(), 1u);
}

TEST_F(HttpRequestTest, LargeBodyIsCutAndTheRequestCompletes)
{
	FScopedSetting Cap(TEXT("Http.MaxResponseBodyBytes"), TEXT("1000"));
	FLoopbackServer& Server = StartServer([](const httplib::Request&, httplib::Response& Response, size_t) {
		Answer(Response, 200, std::string(200000, 'x'));
	});
	TSharedRef<IHttpRequest> Request = NewRequest(Server.Url());
	FCompletionProbe Done;
	Done.Bind(*Request);
	ASSERT_TRUE(Request->ProcessRequest());
	ASSERT_TRUE(Done.Wait());
	// Reaching the cap is no failure: the caller gets the real status and the first 1000 of 200000
	// bytes.
	EXPECT_TRUE(Done.bSucceeded);
	const FHttpResponsePtr Response = Done.GetResponse();
	ASSERT_TRUE(Response.IsValid());
	EXPECT_EQ(Response->GetResponseCode(), 200);
	EXPECT_EQ(Response->GetContent().Num(), 1000);
}

// Bodies far larger than a socket's buffers, in parallel: each transfer has to wait for its socket
// to take more of the upload and to bring more of the answer, many times over, while the others
// move, so a transfer whose readiness is lost or given to another stalls here.
TEST_F(HttpRequestTest, LargeBodiesGoAndComeBackWholeInParallel)
{
	constexpr int32 Count = 4;
	constexpr size_t Bytes = 8u << 20;
	// 16 MiB, twice the 8 MiB each body has, so the echoed answer isn't cut.
	FScopedSetting Cap(TEXT("Http.MaxResponseBodyBytes"), TEXT("16777216"));
	FLoopbackServer& Server = StartServer([](const httplib::Request& Request, httplib::Response& Response, size_t) {
		Answer(Response, 200, Request.body);
	});
	std::vector<std::string> Bodies;
	std::vector<TSharedRef<IHttpRequest>> Requests;
	std::vector<std::unique_ptr<FCompletionProbe>> Probes;
	for (int32 Index = 0; Index < Count; ++Index)
	{
		// Each body has its own letter, a to d, so bytes that stray between transfers show. The
		// reference is good only until the next emplace_back, which may move the strings.
		std::string& Body = Bodies.emplace_back(Bytes, char('a' + Index));
		// A mark every 4 KB, so that bytes in the wrong place or order show.
		for (size_t At = 0; At < Bytes; At += 4096)
		{
			// The mark is its own offset: the block at byte 8192 begins with the number 8192.
			std::memcpy(Body.data() + At, &At, sizeof(At));
		}
		Requests.push_back(NewRequest(Server.Url("/big" + std::to_string(Index)), TEXT("POST")));
		Requests.back()->SetContent(TArray<uint8>(reinterpret_cast<const uint8*>(Body.data()), int32(Body.size())));
		// Held by pointer so that a bound probe keeps its address while the vector grows.
		Probes.push_back(std::make_unique<FCompletionProbe>());
		Probes.back()->Bind(*Requests.back());
	}
	// Started only after every body is built, so the transfers overlap instead of the first
	// finishing while the last is being filled.
	for (TSharedRef<IHttpRequest>& Request : Requests)
	{
		ASSERT_TRUE(Request->ProcessRequest());
	}
	for (int32 Index = 0; Index < Count; ++Index)
	{
		FCompletionProbe& Done = *Probes[size_t(Index)];
		ASSERT_TRUE(Done.Wait(30.0)) << Index;
		ASSERT_TRUE(Done.bSucceeded) << Index;
		const TArray<uint8>& Back = Done.GetResponse()->GetContent();
		// EXPECT_EQ would print both 8 MiB bodies on a mismatch; this prints only the index.
		EXPECT_TRUE(std::string_view(reinterpret_cast<const char*>(Back.GetData()), size_t(Back.Num())) == Bodies[size_t(Index)]) << Index;
	}
	EXPECT_EQ(Server.RequestCount(), size_t(Count));
}

TEST_F(HttpRequestTest, ManyParallelRequestsEachCompleteOnce)
{
	FLoopbackServer& Server = StartServer([](const httplib::Request& Request, httplib::Response& Response, size_t) {
		// The answer names the path asked for, so a completion can tell its own response from
		// another request's.
		Answer(Response, 200, Request.target);
	});
	constexpr int32 Count = 200;
	// Atomic because completions count on the HTTP thread while the test reads. Sized once, since
	// atomics can't be moved when a vector grows.
	std::vector<std::atomic<int32>> Calls(Count);
	std::atomic<int32> Matching{ 0 };
	std::vector<TSharedRef<IHttpRequest>> Requests;
	for (int32 Index = 0; Index < Count; ++Index)
	{
		const std::string Path = "/r" + std::to_string(Index);
		Requests.push_back(NewRequest(Server.Url(Path), TEXT("POST")));
		Requests.back()->SetContentAsString(TEXT("payload"));
		Requests.back()->OnProcessRequestComplete() = FHttpRequestCompleteDelegate::CreateLambda(
			[&Calls, &Matching, Index, Path](FHttpRequestPtr, FHttpResponsePtr Response, bool bSucceeded) {
				// Counted before Matching, so once the test sees Matching reach Count, each
				// request's first call is already in Calls.
				++Calls[size_t(Index)];
				if (bSucceeded && Response && Response->GetContentAsString() == FString::FromUTF8(Path.c_str()))
				{
					++Matching;
				}
			});
	}
	for (TSharedRef<IHttpRequest>& Request : Requests)
	{
		ASSERT_TRUE(Request->ProcessRequest());
	}
	const auto End = std::chrono::steady_clock::now() + std::chrono::seconds(30);
	while (Matching < Count && std::chrono::steady_clock::now() < End)
	{
		std::this_thread::yield();
	}
	EXPECT_EQ(Matching, Count);
	EXPECT_EQ(Server.RequestCount(), size_t(Count));
	for (int32 Index = 0; Index < Count; ++Index)
	{
		// Checked per request: a total of 200 could hide one that completed twice and one that
		// never did.
		EXPECT_EQ(Calls[size_t(Index)], 1) << Index;
	}
}

TEST_F(HttpRequestTest, ShutdownCancelsRequestsInFlightOnce)
{
	FSilentListener Silent;
	constexpr int32 Count = 20;
	std::atomic<int32> Calls{ 0 };
	std::atomic<int32> Failed{ 0 };
	// Keeps the last request reachable for the cancel. The test lets go of the other 19 as the
	// loop runs, and they must still complete.
	TSharedPtr<IHttpRequest> Last;
	for (int32 Index = 0; Index < Count; ++Index)
	{
		TSharedRef<IHttpRequest> Request = NewRequest(Silent.Url(), TEXT("POST"));
		Request->OnProcessRequestComplete() = FHttpRequestCompleteDelegate::CreateLambda(
			[&Calls, &Failed](FHttpRequestPtr, FHttpResponsePtr Response, bool bSucceeded) {
				++Calls;
				// Adds 1 only for a failure without a response, so Failed equals Count only if all
				// of them ended that way.
				Failed += !bSucceeded && !Response;
			});
		ASSERT_TRUE(Request->ProcessRequest());
		Last = Request;
	}
	// Beyond Http.MaxConnectionsPerHost the requests queue; a queued one can be cancelled too.
	Last->CancelRequest();
	const auto CancelEnd = std::chrono::steady_clock::now() + std::chrono::seconds(5);
	while (Calls < 1 && std::chrono::steady_clock::now() < CancelEnd)
	{
		std::this_thread::yield();
	}
	EXPECT_EQ(Calls, 1);
	// Dropped so that the test holds none of the requests when the module unloads.
	Last.Reset();
	const auto Start = std::chrono::steady_clock::now();
	FModuleManager::Get().UnloadModule(TEXT("HTTP"));
	EXPECT_LT(std::chrono::steady_clock::now() - Start, std::chrono::seconds(5));
	// Read without waiting: UnloadModule must have run the remaining 19 completions before it
	// returns, on top of the cancelled one.
	EXPECT_EQ(Calls, Count);
	EXPECT_EQ(Failed, Count);

	// With the module gone a request is refused at once, on the caller's thread.
	TSharedRef<IHttpRequest> Late = FHttpModule::Get().CreateRequest();
	// Unloaded again because FHttpModule::Get() above may have brought the module back.
	FModuleManager::Get().UnloadModule(TEXT("HTTP"));
	Late->SetURL(Silent.Url());
	FCompletionProbe Done;
	Done.Bind(*Late);
	EXPECT_FALSE(Late->ProcessRequest());
	// No Wait here, as the completion has to run inside ProcessRequest when there is no HTTP
	// thread.
	EXPECT_EQ(Done.Calls, 1);
	EXPECT_FALSE(Done.bSucceeded);
}

TEST_F(HttpRequestTest, CancelAndSecondStartCompleteOnce)
{
	FSilentListener Silent;
	TSharedRef<IHttpRequest> Request = NewRequest(Silent.Url());
	FCompletionProbe Done;
	Done.Bind(*Request);
	// Cancelling before the start has no effect: the request can still be started.
	Request->CancelRequest();
	ASSERT_TRUE(Request->ProcessRequest());
	// A second start is turned down without a completion of its own, which the count of 1 at the
	// end confirms.
	EXPECT_FALSE(Request->ProcessRequest());
	// Ignored once the request is running, so GetURL keeps naming the address in use.
	Request->SetURL(TEXT("http://127.0.0.1:1/changed"));
	EXPECT_EQ(Request->GetURL(), Silent.Url());
	Request->CancelRequest();
	ASSERT_TRUE(Done.Wait());
	// After completion a cancel does nothing; a second callback would show in Calls.
	Request->CancelRequest();
	EXPECT_EQ(Done.Calls, 1);
	EXPECT_FALSE(Done.bSucceeded);
	EXPECT_TRUE(Done.bOnHttpThread);
}
