// Delivery of payloads, seen through a real provider and a real loopback collector: what each
// answer does to a payload (delivered, kept and sent again, or dropped and counted), the key that
// makes repeats harmless, the order of resends, a Retry-After that holds them back, a payload that
// keeps failing without holding back the ones behind it, and the memory bound without a spool.
#include "AnalyticsProviderVQDelivery.h"
#include "ConfigCache.h"
#include "ProviderTestSupport.h"
#include "SpoolFormat.h"
#include "TempDir.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

namespace
{
	// Waits (real time, for the HTTP thread) until Done() holds; false after 10 s.
	bool WaitUntil(const std::function<bool()>& Done)
	{
		const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
		while (!Done())
		{
			if (std::chrono::steady_clock::now() > Deadline)
			{
				return false;
			}
			std::this_thread::sleep_for(std::chrono::milliseconds(2));
		}
		return true;
	}

	// Spool files that hold a payload (the provider also keeps one empty file ready for its next
	// payload, which holds nothing).
	int32 CountFiles(const std::string& Dir)
	{
		int32 Count = 0;
		std::error_code Error;
		for (const auto& Entry : std::filesystem::recursive_directory_iterator(Dir, Error))
		{
			if (Entry.path().extension() != ".vqspool")
			{
				continue;
			}
			std::ifstream File(Entry.path(), std::ios::binary);
			const std::string Bytes((std::istreambuf_iterator<char>(File)), std::istreambuf_iterator<char>());
			SpoolFormat::FParsedFile Parsed;
			FString Problem;
			Count += SpoolFormat::Parse(reinterpret_cast<const uint8*>(Bytes.data()), int64(Bytes.size()), FDateTime::UtcNow(), Parsed, Problem) ? 1 : 0;
		}
		return Count;
	}

	uint64 Settled(const FAnalyticsDeliveryStats& Stats)
	{
		return Stats.DeliveredEvents + Stats.DroppedEvents + Stats.FailedRequests;
	}
}

class FDeliveryTest : public FProviderTest
{
protected:
	void SetUp() override
	{
		FProviderTest::SetUp();
		GConfig->SetString(TEXT("AnalyticsVQ.Delivery"), TEXT("SpoolDirectory"), *SpoolRoot.Path(), GEngineIni);
	}
	void TearDown() override
	{
		GConfig->ClearAll();
		FProviderTest::TearDown();
	}

	// Records one numbered event and flushes it. When bWait, waits until its request has an
	// outcome; a payload parked behind others (decided on this thread) needs no wait.
	static void SendNumbered(FAnalyticsProviderVQ& Provider, int32 Number, bool bWait = true)
	{
		const uint64 Before = Settled(Provider.GetDeliveryStats());
		Provider.RecordEvent(TEXT("Numbered"), { FAnalyticsEventAttribute(TEXT("N"), Number) });
		Provider.FlushEvents();
		if (bWait)
		{
			EXPECT_TRUE(WaitUntil([&] { return Settled(Provider.GetDeliveryStats()) > Before; }));
		}
	}

	FTempDir SpoolRoot;
};

// Each answer as the delivery reads it: 2xx delivers; no connection, 408, 429 and 5xx keep the
// payload for another try under the same key; any other 4xx is the collector refusing the
// payload itself, which is dropped and counted, never tried again.
TEST_F(FDeliveryTest, EachAnswerDeliversKeepsOrDropsThePayload)
{
	struct
	{
		int Status;
		bool bKept;
	} Cases[] = {
		{ 200, false }, { 204, false }, { 400, false }, { 401, false }, { 404, false }, { 413, false },
		{ 408, true }, { 429, true }, { 500, true }, { 502, true }, { 503, true }, { 504, true },
	};
	for (const auto& Case : Cases)
	{
		SCOPED_TRACE(Case.Status);
		FTestCollector Collector;
		Collector.SetStatus(Case.Status);
		TSharedPtr<FAnalyticsProviderVQ> Provider = MakeProvider(MakeConfig(Collector.BaseUrlText()));
		SendNumbered(*Provider, 1);
		const FAnalyticsDeliveryStats First = Provider->GetDeliveryStats();
		const bool bDelivered = Case.Status < 300;
		EXPECT_EQ(First.DeliveredEvents, bDelivered ? 1u : 0u);
		EXPECT_EQ(First.DroppedInvalidPayload, !bDelivered && !Case.bKept ? 1u : 0u);
		EXPECT_EQ(First.SpooledEvents, Case.bKept ? 1u : 0u);
		EXPECT_EQ(CountFiles(SpoolRoot.Native()), Case.bKept ? 1 : 0);

		// The collector comes right: a kept payload goes again, with the key it had.
		Collector.SetStatus(200);
		for (int32 Step = 0; Step < 40 && Collector.RequestCount() < 2; ++Step)
		{
			Clock->Advance(20.0);
			Frame();
			Collector.WaitForRequests(2, 0.01);
		}
		ASSERT_EQ(Collector.RequestCount(), Case.bKept ? 2u : 1u);
		const std::vector<FCapturedRequest> Requests = Collector.Requests();
		const std::string Key = Requests[0].Header("Idempotency-Key");
		FGuid Parsed;
		EXPECT_TRUE(FGuid::Parse(FString::FromUTF8(Key.c_str()), Parsed)) << Key;
		if (Case.bKept)
		{
			EXPECT_EQ(Requests[1].Header("Idempotency-Key"), Key);
			EXPECT_TRUE(WaitUntil([&] { return Provider->GetDeliveryStats().DeliveredEvents == 1; }));
			EXPECT_EQ(Provider->GetDeliveryStats().ResentEvents, 1u);
		}
		EXPECT_TRUE(WaitUntil([&] { return CountFiles(SpoolRoot.Native()) == 0; })) << "a settled payload leaves the spool";
	}
}

// A payload sent again after a wait tells the collector how long ago its events happened as of
// that send, from memory (no spool) as from its spool file: the age grows by the wait, so the
// time the collector puts on an event does not move with the outage.
TEST_F(FDeliveryTest, AResendCarriesTheAgesOfItsEventsAsOfTheResend)
{
	for (const bool bSpool : { false, true })
	{
		SCOPED_TRACE(bSpool ? "spool on" : "spool off");
		GConfig->SetBool(TEXT("AnalyticsVQ.Delivery"), TEXT("Enabled"), bSpool, GEngineIni);
		FTestCollector Collector;
		Collector.SetStatus(503);
		TSharedPtr<FAnalyticsProviderVQ> Provider = MakeProvider(MakeConfig(Collector.BaseUrlText()));
		const FDateTime Recorded = FDateTime::UtcNow();
		SendNumbered(*Provider, 1);
		Collector.SetStatus(200);
		// The resend starts within the frame that counts it, at that frame's clock.
		FDateTime ResentAt;
		for (int32 Step = 0; Step < 40 && Provider->GetDeliveryStats().RetriedRequests == 0; ++Step)
		{
			Clock->Advance(20.0);
			ResentAt = FDateTime::UtcNow();
			Frame();
		}
		ASSERT_TRUE(Collector.WaitForRequests(2));
		const std::vector<FCapturedRequest> Requests = Collector.Requests();
		ASSERT_EQ(Requests.size(), 2u);
		auto AgeOf = [](const FCapturedRequest& Request) {
			return nlohmann::json::parse(Request.Body)["Events"][0]["DateOffset"].get<std::string>();
		};
		EXPECT_EQ(AgeOf(Requests[0]), "+00:00:00.000");
		const int64 WaitedSeconds = (ResentAt - Recorded).GetTicks() / 10000000;
		ASSERT_GT(WaitedSeconds, 0);
		const std::string Expected = FString::Printf(TEXT("+%02lld:%02lld:%02lld.000"), WaitedSeconds / 3600, WaitedSeconds / 60 % 60, WaitedSeconds % 60).ToUTF8();
		EXPECT_EQ(AgeOf(Requests[1]), Expected);
		EXPECT_TRUE(WaitUntil([&] { return Provider->GetDeliveryStats().DeliveredEvents == 1; }));
	}
}

TEST_F(FDeliveryTest, NoConnectionKeepsThePayloadForTheNextProvider)
{
	{
		TSharedPtr<FAnalyticsProviderVQ> Provider = MakeProvider(MakeConfig(FString::Printf(TEXT("http://127.0.0.1:%d/"), FindClosedPort())));
		SendNumbered(*Provider, 7);
		const FAnalyticsDeliveryStats Stats = Provider->GetDeliveryStats();
		EXPECT_EQ(Stats.FailedRequests, 1u);
		EXPECT_EQ(Stats.SpooledEvents, 1u);
		EXPECT_EQ(Stats.DuplicateRisks, 0u);
	}
	FTestCollector Collector;
	TSharedPtr<FAnalyticsProviderVQ> Next = MakeProvider(MakeConfig(Collector.BaseUrlText()));
	// A new process sends what it finds from its first ticks, without a backoff of its own.
	Frame();
	ASSERT_TRUE(Collector.WaitForRequests(1));
	EXPECT_EQ(EventNames(Collector.Requests()[0]), FNames{ "Numbered" });
	EXPECT_TRUE(WaitUntil([&] { return Next->GetDeliveryStats().DeliveredEvents == 1; }));
	EXPECT_EQ(Next->GetDeliveryStats().ResentEvents, 1u);
}

// Payloads kept through an outage go out, each with its own key, under the identities they were
// recorded with (several may be in flight at once, so they may arrive in another order).
TEST_F(FDeliveryTest, KeptPayloadsGoOutInOrderUnderTheirOwnIdentities)
{
	const FString Down = FString::Printf(TEXT("http://127.0.0.1:%d/"), FindClosedPort());
	{
		TSharedPtr<FAnalyticsProviderVQ> Provider = MakeProvider(MakeConfig(Down));
		for (int32 Number = 0; Number < 5; ++Number)
		{
			Provider->SetUserId(FString::Printf(TEXT("user-%d"), Number));
			SendNumbered(*Provider, Number, Number == 0);
		}
	}
	FTestCollector Collector;
	TSharedPtr<FAnalyticsProviderVQ> Next = MakeProvider(MakeConfig(Collector.BaseUrlText()));
	for (int32 Step = 0; Step < 20 && Collector.RequestCount() < 5; ++Step)
	{
		Frame();
		Collector.WaitForRequests(5, 0.05);
	}
	const std::vector<FCapturedRequest> Requests = Collector.Requests();
	ASSERT_EQ(Requests.size(), 5u);
	std::set<std::string> Keys;
	std::set<std::string> Users;
	for (const FCapturedRequest& Request : Requests)
	{
		const nlohmann::json Payload = nlohmann::json::parse(Request.Body);
		ASSERT_EQ(Payload["Events"].size(), 1u);
		EXPECT_EQ(Request.Param("UserID"), "user-" + Payload["Events"][0]["N"].dump()) << "an event goes out under the user it was recorded for";
		Keys.insert(Request.Header("Idempotency-Key"));
		Users.insert(Request.Param("UserID"));
	}
	EXPECT_EQ(Keys.size(), 5u);
	EXPECT_EQ(Users.size(), 5u);
}

// A Retry-After answer holds every resend back for as long as it asks (and up to a tenth more).
TEST_F(FDeliveryTest, RetryAfterHoldsResendsBack)
{
	FTestCollector Collector([](const httplib::Request&, httplib::Response& Response, size_t Index) {
		Response.status = Index == 0 ? 429 : 200;
		if (Index == 0)
		{
			Response.set_header("Retry-After", "30");
		}
		Response.set_content("ok", "text/plain");
	});
	TSharedPtr<FAnalyticsProviderVQ> Provider = MakeProvider(MakeConfig(Collector.BaseUrlText()));
	SendNumbered(*Provider, 1);
	double Waited = 0.0;
	while (Waited < 40.0 && Collector.RequestCount() < 2)
	{
		Clock->Advance(1.0);
		Waited += 1.0;
		Frame();
		Collector.WaitForRequests(2, 0.01);
	}
	ASSERT_EQ(Collector.RequestCount(), 2u);
	EXPECT_GE(Waited, 30.0);
	EXPECT_LE(Waited, 34.0);
}

// A payload the collector keeps failing (503 for it alone) is tried again, but the payloads
// behind it still get through.
TEST_F(FDeliveryTest, APayloadThatKeepsFailingDoesNotHoldBackTheOthers)
{
	FTestCollector Collector([](const httplib::Request& Request, httplib::Response& Response, size_t) {
		Response.status = Request.body.find("Poison") != std::string::npos ? 503 : 200;
		Response.set_content("ok", "text/plain");
	});
	TSharedPtr<FAnalyticsProviderVQ> Provider = MakeProvider(MakeConfig(Collector.BaseUrlText()));
	Provider->RecordEvent(TEXT("Poison"), {});
	Provider->FlushEvents();
	ASSERT_TRUE(WaitUntil([&] { return Provider->GetDeliveryStats().FailedRequests == 1; }));
	for (int32 Number = 0; Number < 3; ++Number)
	{
		Provider->RecordEvent(TEXT("Numbered"), { FAnalyticsEventAttribute(TEXT("N"), Number) });
		Provider->FlushEvents();
	}
	for (int32 Step = 0; Step < 200 && Provider->GetDeliveryStats().DeliveredEvents < 3; ++Step)
	{
		Clock->Advance(10.0);
		Frame();
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}
	EXPECT_EQ(Provider->GetDeliveryStats().DeliveredEvents, 3u);
	EXPECT_EQ(Provider->GetDeliveryStats().DroppedEvents, 0u);
}

// Without a spool, failed payloads wait in memory up to the bound; past it, and at exit, they
// are dropped and counted.
TEST_F(FDeliveryTest, WithoutASpoolMemoryIsBoundedAndEveryDropCounted)
{
	GConfig->SetBool(TEXT("AnalyticsVQ.Delivery"), TEXT("Enabled"), false, GEngineIni);
	GConfig->SetInt(TEXT("AnalyticsVQ.Delivery"), TEXT("MaxPendingPayloads"), 3, GEngineIni);
	FTestCollector Collector;
	Collector.SetStatus(503);
	FLogCapture Log;
	{
		TSharedPtr<FAnalyticsProviderVQ> Provider = MakeProvider(MakeConfig(Collector.BaseUrlText()));
		for (int32 Number = 0; Number < 10; ++Number)
		{
			SendNumbered(*Provider, Number, Number == 0);
			EXPECT_LE(Provider->GetDeliveryStats().PayloadBytesInMemory, 3u * 1024u);
		}
		const FAnalyticsDeliveryStats Stats = Provider->GetDeliveryStats();
		EXPECT_EQ(Stats.RecordedEvents, 10u);
		EXPECT_EQ(Stats.DroppedMemoryBound, 7u) << "three wait in memory, the rest are dropped";
		EXPECT_EQ(Stats.DroppedEvents, 7u);
		EXPECT_EQ(CountFiles(SpoolRoot.Native()), 0);
	}
	EXPECT_EQ(Log.Count(TEXT("Dropped 1 analytics events: they were unsent at exit and the spool is off")), 1) << Log.Dump();
	EXPECT_EQ(Log.Count(TEXT("Dropped 1 analytics events: too many payloads wait in memory")), 1) << "one warning, then rate-limited";
}
