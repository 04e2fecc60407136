// The retry manager against real servers on 127.0.0.1, with the host's test clock standing in for
// time: the test moves the clock and calls Update, so no test waits for a backoff to pass.
#include "HttpSettings.h"
#include "HttpTestSupport.h"
#include "LogCapture.h"
#include "TestClock.h"

#include <httplib.h>

#include <chrono>

using namespace FHttpRetrySystem;

namespace
{
	class HttpRetryTest : public FHttpModuleTest
	{
	protected:
		HttpRetryTest() { LogHttp.SetVerbosity(ELogVerbosity::VeryVerbose); }
		~HttpRetryTest() override { LogHttp.SetVerbosity(ELogVerbosity::Log); }

		FHostTestClock Clock;
		FLogCapture Log;
		// Backoff of 1 s doubling up to 4 s; every test checks the waits against it.
		FScopedSetting Base{ TEXT("Http.RetryBackoffBaseSeconds"), TEXT("1") };
		FScopedSetting Max{ TEXT("Http.RetryBackoffMaxSeconds"), TEXT("4") };
		FScopedSetting RetryAfterMax{ TEXT("Http.RetryAfterMaxSeconds"), TEXT("10") };

		// Attempts started, and attempts whose outcome the manager has taken in: scheduled
		// retries plus Completed (completions that ended an attempt).
		size_t Started() const { return size_t(Log.Count(TEXT(": attempt "))); }
		size_t Outcomes(int32 Completed) const { return size_t(Log.Count(TEXT("; retry ")) + Completed); }

		// Runs Update and moves the clock in steps (frames of a game loop) until Done is true;
		// false after 10 s of real time. The clock only moves while no attempt is in flight, so
		// the waits that the server measures between attempts are exact to one step.
		bool Pump(FManager& Manager, const std::function<bool()>& Done, double Step, const FCompletionProbe& Probe)
		{
			const auto End = std::chrono::steady_clock::now() + std::chrono::seconds(10);
			while (!Done())
			{
				if (std::chrono::steady_clock::now() > End)
				{
					return false;
				}
				Manager.Update();
				if (Started() <= Outcomes(Probe.Calls))
				{
					Clock.Advance(Step);
				}
				std::this_thread::sleep_for(std::chrono::milliseconds(1));
			}
			return true;
		}

		bool PumpUntilDone(FManager& Manager, const FCompletionProbe& Probe, double Step)
		{
			return Pump(Manager, [&Probe]() { return Probe.Calls > 0; }, Step, Probe);
		}

		TSharedRef<IHttpRequest> Post(FManager& Manager, const FString& URL, FRetryDomainsPtr Domains = nullptr,
			FRetryResponseCodes Codes = {}, FRetryVerbs Verbs = {})
		{
			TSharedRef<IHttpRequest> Request = Manager.CreateRequest({}, {}, Codes, Verbs, Domains);
			Request->SetURL(URL);
			Request->SetVerb(TEXT("POST"));
			Request->SetContentAsString(TEXT("{\"Events\":[]}"));
			return Request;
		}
	};

	// Answers the statuses in order (the last one from then on), with optional extra headers.
	FLoopbackServer::FHandler Statuses(std::vector<int> Codes, std::string RetryAfter = {})
	{
		return [Codes, RetryAfter](const httplib::Request&, httplib::Response& Response, size_t Index) {
			Response.status = Codes[std::min(Index, Codes.size() - 1)];
			if (!RetryAfter.empty() && Response.status != 200)
			{
				Response.set_header("Retry-After", RetryAfter);
			}
			Response.set_content("body", "text/plain");
		};
	}

	double Gap(const std::vector<FCapturedRequest>& Seen, size_t Index)
	{
		return Seen[Index].ArrivedAt - Seen[Index - 1].ArrivedAt;
	}
}

TEST_F(HttpRetryTest, UnavailableThenSuccessIsRetriedWithBackoff)
{
	FLoopbackServer& Server = StartServer(Statuses({ 503, 502, 200 }));
	FManager Manager(2, {});
	TSharedRef<IHttpRequest> Request = Post(Manager, Server.Url("/data"));
	FCompletionProbe Done;
	Done.Bind(*Request);
	ASSERT_TRUE(Request->ProcessRequest());
	ASSERT_TRUE(PumpUntilDone(Manager, Done, 0.05));
	EXPECT_TRUE(Manager.Update());
	EXPECT_EQ(Done.Calls, 1);
	EXPECT_TRUE(Done.bSucceeded);
	EXPECT_TRUE(Done.bOnHttpThread);
	EXPECT_EQ(Done.GetResponse()->GetResponseCode(), 200);
	const std::vector<FCapturedRequest> Seen = Server.Requests();
	ASSERT_EQ(Seen.size(), 3u);
	EXPECT_EQ(Seen[2].Body, "{\"Events\":[]}");
	// Retry 1 waits within [0.5, 1] s, retry 2 within [1, 2] s (give or take one step).
	EXPECT_GE(Gap(Seen, 1), 0.5);
	EXPECT_LE(Gap(Seen, 1), 1.0 + 0.05 + 1e-9);
	EXPECT_GE(Gap(Seen, 2), 1.0);
	EXPECT_LE(Gap(Seen, 2), 2.0 + 0.05 + 1e-9);
}

TEST_F(HttpRetryTest, AttemptsNeverExceedTheRetryLimit)
{
	struct
	{
		uint32 Limit;
		std::vector<int> Codes;
		size_t Attempts;
		int32 FinalCode;
	} Cases[] = {
		{ 0, { 503 }, 1, 503 },       // the upload's default without alternative servers
		{ 2, { 503 }, 3, 503 },       // every retry used, then the last response is reported
		{ 3, { 429, 504, 200 }, 3, 200 },
		{ 3, { 500 }, 1, 500 },       // not a failure worth retrying
		{ 3, { 404 }, 1, 404 },
	};
	for (const auto& Case : Cases)
	{
		Log.Clear();
		FLoopbackServer& Server = StartServer(Statuses(Case.Codes));
		FManager Manager(Case.Limit, {});
		TSharedRef<IHttpRequest> Request = Post(Manager, Server.Url());
		FCompletionProbe Done;
		Done.Bind(*Request);
		ASSERT_TRUE(Request->ProcessRequest());
		ASSERT_TRUE(PumpUntilDone(Manager, Done, 0.5));
		EXPECT_EQ(Server.RequestCount(), Case.Attempts) << Case.Limit << " " << Case.Codes[0];
		EXPECT_TRUE(Done.bSucceeded);
		EXPECT_EQ(Done.GetResponse()->GetResponseCode(), Case.FinalCode);
		EXPECT_EQ(Done.Calls, 1);
	}
}

TEST_F(HttpRetryTest, RequestSetsOfCodesAndVerbsReplaceTheDefaults)
{
	FLoopbackServer& Server = StartServer(Statuses({ 500, 503, 200 }));
	FManager Manager(5, {});
	// 500 is retried because it is listed; 503 then is not, because the list replaced the defaults.
	TSharedRef<IHttpRequest> Listed = Post(Manager, Server.Url(), nullptr, { 500 });
	FCompletionProbe Done;
	Done.Bind(*Listed);
	ASSERT_TRUE(Listed->ProcessRequest());
	ASSERT_TRUE(PumpUntilDone(Manager, Done, 0.5));
	EXPECT_EQ(Server.RequestCount(), 2u);
	EXPECT_EQ(Done.GetResponse()->GetResponseCode(), 503);

	Log.Clear();
	FLoopbackServer& Busy = StartServer(Statuses({ 503, 200 }));
	TSharedRef<IHttpRequest> OtherVerb = Post(Manager, Busy.Url(), nullptr, {}, { TEXT("GET") });
	FCompletionProbe OtherDone;
	OtherDone.Bind(*OtherVerb);
	ASSERT_TRUE(OtherVerb->ProcessRequest());
	ASSERT_TRUE(PumpUntilDone(Manager, OtherDone, 0.5));
	EXPECT_EQ(Busy.RequestCount(), 1u);
	EXPECT_EQ(OtherDone.GetResponse()->GetResponseCode(), 503);
}

TEST_F(HttpRetryTest, RetryAfterIsWaitedForUpToItsMaximum)
{
	FLoopbackServer& Honoured = StartServer(Statuses({ 503, 200 }, "7"));
	FManager Manager(3, {});
	TSharedRef<IHttpRequest> Request = Post(Manager, Honoured.Url());
	FCompletionProbe Done;
	Done.Bind(*Request);
	ASSERT_TRUE(Request->ProcessRequest());
	ASSERT_TRUE(PumpUntilDone(Manager, Done, 0.25));
	ASSERT_EQ(Honoured.RequestCount(), 2u);
	EXPECT_GE(Gap(Honoured.Requests(), 1), 7.0);
	EXPECT_LE(Gap(Honoured.Requests(), 1), 7.0 + 0.25 + 1e-9);
	EXPECT_EQ(Done.GetResponse()->GetResponseCode(), 200);

	// Longer than Http.RetryAfterMaxSeconds: the request ends with that response, no retry.
	Log.Clear();
	FLoopbackServer& TooLong = StartServer(Statuses({ 429, 200 }, "3600"));
	TSharedRef<IHttpRequest> Refused = Post(Manager, TooLong.Url());
	FCompletionProbe RefusedDone;
	RefusedDone.Bind(*Refused);
	ASSERT_TRUE(Refused->ProcessRequest());
	ASSERT_TRUE(PumpUntilDone(Manager, RefusedDone, 0.25));
	EXPECT_EQ(TooLong.RequestCount(), 1u);
	EXPECT_EQ(RefusedDone.GetResponse()->GetResponseCode(), 429);
}

TEST_F(HttpRetryTest, RefusedDomainSwitchesToTheNextAndTheSwitchSticks)
{
	FLoopbackServer& Server = StartServer(Statuses({ 200 }));
	const FString Dead = FString::Printf(TEXT("127.0.0.1:%d"), RefusingPort());
	const FString Alive = FString::Printf(TEXT("127.0.0.1:%d"), Server.Port());
	FRetryDomainsPtr Domains = MakeShared<FRetryDomains>(TArray<FString>{ Dead, Alive }).ToSharedPtr();
	FManager Manager(1, {});
	const FString URL = TEXT("http://") + Dead + TEXT("/datavane/api/v1/public/data?SessionID=s");

	TSharedRef<IHttpRequest> First = Post(Manager, URL, Domains);
	FCompletionProbe FirstDone;
	FirstDone.Bind(*First);
	ASSERT_TRUE(First->ProcessRequest());
	ASSERT_TRUE(PumpUntilDone(Manager, FirstDone, 0.05));
	EXPECT_TRUE(FirstDone.bSucceeded);
	EXPECT_EQ(Domains->ActiveIndex.load(), 1);
	EXPECT_EQ(First->GetURL(), TEXT("http://") + Alive + TEXT("/datavane/api/v1/public/data?SessionID=s"));

	// A later request goes straight to the working domain: one attempt, no wait.
	TSharedRef<IHttpRequest> Second = Post(Manager, URL, Domains);
	FCompletionProbe SecondDone;
	SecondDone.Bind(*Second);
	ASSERT_TRUE(Second->ProcessRequest());
	ASSERT_TRUE(SecondDone.Wait());
	const std::vector<FCapturedRequest> Seen = Server.Requests();
	ASSERT_EQ(Seen.size(), 2u);
	EXPECT_EQ(Seen[1].Target, "/datavane/api/v1/public/data?SessionID=s");
}

TEST_F(HttpRetryTest, NeverAnsweringServerEndsAtTheConfiguredTimeout)
{
	FScopedSetting Timeout(TEXT("Http.TotalTimeoutSeconds"), TEXT("0.3"));
	FSilentListener Silent;
	FManager Manager(0, {});
	TSharedRef<IHttpRequest> Request = Post(Manager, Silent.Url());
	FCompletionProbe Done;
	Done.Bind(*Request);
	const auto Start = std::chrono::steady_clock::now();
	ASSERT_TRUE(Request->ProcessRequest());
	Manager.BlockUntilFlushed(10.0f);
	const auto Elapsed = std::chrono::steady_clock::now() - Start;
	EXPECT_EQ(Done.Calls, 1);
	EXPECT_FALSE(Done.bSucceeded);
	EXPECT_GE(Elapsed, std::chrono::milliseconds(250));
	EXPECT_LT(Elapsed, std::chrono::seconds(3));
}

TEST_F(HttpRetryTest, BlockUntilFlushedKeepsItsBound)
{
	FSilentListener Silent;
	FLoopbackServer& Server = StartServer(Statuses({ 200 }));
	FManager Manager(0, {});

	// Done requests: returns once their completions have run.
	TSharedRef<IHttpRequest> Quick = Post(Manager, Server.Url());
	FCompletionProbe QuickDone;
	QuickDone.Bind(*Quick);
	ASSERT_TRUE(Quick->ProcessRequest());
	Manager.BlockUntilFlushed(10.0f);
	EXPECT_EQ(QuickDone.Calls, 1);

	// A request that never ends, and one that waits for a retry on a stopped clock: both hold
	// BlockUntilFlushed only for its timeout.
	TSharedRef<IHttpRequest> Stuck = Post(Manager, Silent.Url());
	ASSERT_TRUE(Stuck->ProcessRequest());
	FLoopbackServer& Busy = StartServer(Statuses({ 503 }));
	FManager Retrying(3, {});
	TSharedRef<IHttpRequest> Waiting = Post(Retrying, Busy.Url());
	ASSERT_TRUE(Waiting->ProcessRequest());
	for (FManager* Each : { &Manager, &Retrying })
	{
		const auto Start = std::chrono::steady_clock::now();
		Each->BlockUntilFlushed(0.3f);
		const auto Elapsed = std::chrono::steady_clock::now() - Start;
		EXPECT_GE(Elapsed, std::chrono::milliseconds(290));
		EXPECT_LT(Elapsed, std::chrono::seconds(2));
	}
	EXPECT_EQ(Busy.RequestCount(), 1u);
	EXPECT_FALSE(Retrying.Update());
	// Nothing waits for a retry there, but a request is still in flight.
	EXPECT_FALSE(Manager.Update());
}

TEST_F(HttpRetryTest, WaitingRequestsEndOnceOnCancelTimeoutOrManagerDestruction)
{
	FLoopbackServer& Server = StartServer(Statuses({ 503 }));
	auto Manager = std::make_unique<FManager>(5, 3.0);
	TSharedRef<IHttpRequest> Cancelled = Post(*Manager, Server.Url("/cancelled"));
	TSharedRef<IHttpRequest> TimedOut = Post(*Manager, Server.Url("/timeout"));
	TSharedRef<IHttpRequest> Orphaned = Manager->CreateRequest({}, 1000.0);
	Orphaned->SetURL(Server.Url("/orphaned"));
	FCompletionProbe CancelledDone, TimedOutDone, OrphanedDone;
	CancelledDone.Bind(*Cancelled);
	TimedOutDone.Bind(*TimedOut);
	OrphanedDone.Bind(*Orphaned);
	for (IHttpRequest* Request : { &*Cancelled, &*TimedOut, &*Orphaned })
	{
		ASSERT_TRUE(Request->ProcessRequest());
	}

	// Once all three wait for their first retry, a cancel ends the wait at once.
	const auto End = std::chrono::steady_clock::now() + std::chrono::seconds(10);
	while (Outcomes(0) < 3 && std::chrono::steady_clock::now() < End)
	{
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}
	ASSERT_EQ(Outcomes(0), 3u);
	Cancelled->CancelRequest();
	ASSERT_TRUE(CancelledDone.Wait());
	EXPECT_FALSE(CancelledDone.bSucceeded);
	EXPECT_TRUE(CancelledDone.bOnHttpThread);

	// The 3 s timeout: no attempt starts after it; the last response is the outcome.
	while (!TimedOutDone.Calls && std::chrono::steady_clock::now() < End)
	{
		Manager->Update();
		if (Started() <= Outcomes(TimedOutDone.Calls + OrphanedDone.Calls))
		{
			Clock.Advance(0.25);
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}
	ASSERT_EQ(TimedOutDone.Calls, 1);
	EXPECT_TRUE(TimedOutDone.bSucceeded);
	EXPECT_EQ(TimedOutDone.GetResponse()->GetResponseCode(), 503);
	size_t TimedOutAttempts = 0;
	size_t CancelledAttempts = 0;
	for (const FCapturedRequest& Seen : Server.Requests())
	{
		TimedOutAttempts += Seen.Target == "/timeout";
		CancelledAttempts += Seen.Target == "/cancelled";
	}
	EXPECT_EQ(CancelledAttempts, 1u);
	EXPECT_GE(TimedOutAttempts, 2u);
	EXPECT_LE(TimedOutAttempts, 3u);

	// Destroying the manager ends the request that waits for its retry, once.
	EXPECT_EQ(OrphanedDone.Calls, 0);
	Manager.reset();
	ASSERT_TRUE(OrphanedDone.Wait());
	EXPECT_EQ(OrphanedDone.GetResponse()->GetResponseCode(), 503);
	EXPECT_EQ(CancelledDone.Calls + TimedOutDone.Calls + OrphanedDone.Calls, 3);
}
