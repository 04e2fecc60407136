// Outages of the collector, counted by arrivals: a collector that is down for a whole session and
// up at the next launch; one that answers 503 to every second request, with no alternative
// server to fall back on; one that answers 500 for a while and then recovers; and one that
// answers 429 with Retry-After. Every event arrives exactly once after the collector's
// de-duplication, and the delivery counters agree.
#include "DeliverySupport.h"
#include "FaultSocketServer.h"

#include <httplib.h>

#include <atomic>
#include <cstdio>

namespace
{
	// About 8 KB per payload: the sessions below make many payloads of a few hundred events.
	constexpr int32 PayloadBytes = 8000;
	constexpr int64 SessionEvents = 3000;

	std::string Figures(const FAnalyticsDeliveryStats& Stats)
	{
		char Line[256];
		std::snprintf(Line, sizeof(Line), "delivered %llu, resent %llu in %llu requests, %llu failed requests, %llu duplicate risks, %llu dropped",
			(unsigned long long)Stats.DeliveredEvents, (unsigned long long)Stats.ResentEvents, (unsigned long long)Stats.RetriedRequests,
			(unsigned long long)Stats.FailedRequests, (unsigned long long)Stats.DuplicateRisks, (unsigned long long)Stats.DroppedEvents);
		return Line;
	}
}

class DeliveryOutageTest : public FDeliveryReliabilityTest
{
protected:
	FAnalyticsVQ::Config PayloadConfig(const FString& Server) const
	{
		FAnalyticsVQ::Config Config = MakeConfig(Server);
		Config.MaximumPayloadSize = PayloadBytes;
		return Config;
	}

	// Frames until Provider has delivered Count events; then its counters, and (once it is gone)
	// whether its spool is empty.
	FAnalyticsDeliveryStats DeliverAll(FProviderPtr& Provider, uint64 Count, double StepSeconds)
	{
		EXPECT_TRUE(FrameUntil(*Provider, [&](const FAnalyticsDeliveryStats& Stats) { return Stats.DeliveredEvents >= Count; }, 400, StepSeconds))
			<< GetAnalyticsDeliveryStats(*Provider).DeliveredEvents << " delivered";
		const FAnalyticsDeliveryStats Stats = GetAnalyticsDeliveryStats(*Provider);
		Provider.Reset();
		EXPECT_TRUE(WaitForSpoolFiles(0)) << SpoolFileCount() << " spool files left";
		return Stats;
	}
};

// The first launch records a session while the collector is down (refusing, or accepting and
// never answering) and ends; the next launch, with the collector up, sends the whole session
// from the spool.
TEST_F(DeliveryOutageTest, ASessionRecordedWhileTheCollectorIsDownArrivesOnceAtTheNextLaunch)
{
	struct FCase
	{
		const char* Name;
		bool bChild;
		std::optional<EFaultBehaviour> Down;
	} Cases[] = {
		{ "a child, connections refused", true, std::nullopt },
		{ "a child, a collector that never answers", true, EFaultBehaviour::Silent },
		{ "this process, connections refused", false, std::nullopt },
	};
	for (const FCase& Case : Cases)
	{
		SCOPED_TRACE(Case.Name);
		WriteDeliveryIni("", std::string("Spool-") + (Case.bChild ? "child-" : "self-") + (Case.Down ? "silent" : "refused"));
		const auto Silent = Case.Down ? std::make_unique<FFaultSocketServer>(*Case.Down) : nullptr;
		const FString DownUrl = Silent ? Silent->BaseUrl() : FString::Printf(TEXT("http://127.0.0.1:%d/"), FindRefusingPort());
		FChildStats First;
		if (Case.bChild)
		{
			const auto Child = StartChild("session", DownUrl, { TEXT("--count=3000"), FString::Printf(TEXT("--payload=%d"), PayloadBytes) });
			const std::optional<FChildStats> Stats = ReadChildStats(*Child);
			ASSERT_TRUE(Stats) << "no stats from the child";
			First = *Stats;
			EXPECT_EQ(Child->Wait(), 0);
		}
		else
		{
			FProviderPtr Provider = MakeProvider(PayloadConfig(DownUrl));
			RecordNumbered(*Provider, 0, SessionEvents);
			for (int32 Index = 0; Index < 20; ++Index)
			{
				SettledFrame(*Provider, 5.0);
			}
			const FAnalyticsDeliveryStats Stats = GetAnalyticsDeliveryStats(*Provider);
			First = { { "recorded", Stats.RecordedEvents }, { "delivered", Stats.DeliveredEvents }, { "dropped", Stats.DroppedEvents } };
		}
		EXPECT_EQ(First["recorded"], uint64(SessionEvents));
		EXPECT_EQ(First["delivered"], 0u);
		EXPECT_EQ(First["dropped"], 0u);
		const int32 Files = SpoolFileCount();
		EXPECT_GE(Files, 10) << "the session is several payloads, each in a file of its own";

		FCollectorServer& Collector = StartCollector();
		FProviderPtr Next = MakeProvider(PayloadConfig(BaseUrl(Collector)));
		const FAnalyticsDeliveryStats Stats = DeliverAll(Next, SessionEvents, 5.0);
		const FArrivalCount Count = CountArrivals({ &Collector.GetStore() }, "Numbered", "N", SessionEvents);
		EXPECT_EQ(Count.Once, Count.Expected) << Count;
		EXPECT_EQ(Count.Missing + Count.Duplicates + Count.Foreign, 0) << Count;
		EXPECT_EQ(Stats.RecordedEvents, 0u);
		EXPECT_EQ(Stats.DeliveredEvents, uint64(SessionEvents));
		EXPECT_EQ(Stats.ResentEvents, uint64(SessionEvents));
		EXPECT_EQ(Stats.DroppedEvents, 0u);
		// One request per payload file, each stored once.
		EXPECT_EQ(Collector.GetStats().StoredRequests, Stats.RetriedRequests);
		EXPECT_EQ(Collector.GetStats().Requests, Stats.RetriedRequests);
		std::printf("[ figures  ] down for a session (%s): first launch recorded %llu, delivered %llu, dropped %llu, left %d spool files; "
					"next launch: %s; %s\n",
			Case.Name, (unsigned long long)First["recorded"], (unsigned long long)First["delivered"], (unsigned long long)First["dropped"], Files,
			Figures(Stats).c_str(), testing::PrintToString(Count).c_str());
	}
}

// Without an alternative server the retry manager does not retry, so every second payload
// fails once and waits in the spool for its backoff; each arrives once all the same.
TEST_F(DeliveryOutageTest, EveryEventArrivesWhenEverySecondRequestIsAnswered503)
{
	FCollectorSettings Failing;
	Failing.Faults.FailEvery = 2;
	Failing.Faults.FailStatus = 503;
	FCollectorServer& Collector = StartCollector(Failing);
	FProviderPtr Provider = MakeProvider(PayloadConfig(BaseUrl(Collector)));
	for (int64 First = 0; First < SessionEvents; First += 100)
	{
		RecordNumbered(*Provider, First, 100);
		SettledFrame(*Provider, 1.0);
	}
	const FAnalyticsDeliveryStats Stats = DeliverAll(Provider, SessionEvents, 5.0);
	const FCollectorStats Served = Collector.GetStats();
	const FArrivalCount Count = CountArrivals({ &Collector.GetStore() }, "Numbered", "N", SessionEvents);
	EXPECT_EQ(Count.Once, Count.Expected) << Count;
	EXPECT_EQ(Count.Missing + Count.Duplicates + Count.Foreign, 0) << Count;
	EXPECT_EQ(Stats.DeliveredEvents, uint64(SessionEvents));
	EXPECT_EQ(Stats.DroppedEvents, 0u);
	EXPECT_EQ(Served.InjectedFailures, Served.Requests / 2);
	// Each failed request is one payload parked and sent again, and each payload was stored once.
	EXPECT_EQ(Stats.FailedRequests, Served.InjectedFailures);
	EXPECT_EQ(Served.StoredRequests + Served.InjectedFailures, Served.Requests);
	EXPECT_EQ(Served.RepeatsDropped, 0u);
	std::printf("[ figures  ] 503 to every second request, no alternative: %llu requests, %llu answered 503; %s; %s\n",
		(unsigned long long)Served.Requests, (unsigned long long)Served.InjectedFailures, Figures(Stats).c_str(),
		testing::PrintToString(Count).c_str());
}

// 500 to every request for five minutes of the clock: nothing is delivered, nothing is dropped,
// the probes back off; once the collector recovers, everything arrives once.
TEST_F(DeliveryOutageTest, EveryEventArrivesAfterTheCollectorAnswered500ForAWhile)
{
	FCollectorServer& Collector = StartCollector();
	std::atomic<bool> bHealthy{ false };
	std::atomic<int32> Answered500{ 0 };
	FFrontServer Front(Collector, [&](size_t, httplib::Response& Response) {
		if (bHealthy)
		{
			return false;
		}
		++Answered500;
		Response.status = 500;
		Response.set_content("down", "text/plain");
		return true;
	});
	FProviderPtr Provider = MakeProvider(PayloadConfig(Front.BaseUrl()));
	RecordNumbered(*Provider, 0, SessionEvents);
	for (int32 Index = 0; Index < 60; ++Index)
	{
		SettledFrame(*Provider, 5.0);
	}
	const FAnalyticsDeliveryStats During = GetAnalyticsDeliveryStats(*Provider);
	const int32 FilesDuring = SpoolFileCount();
	EXPECT_EQ(During.DeliveredEvents, 0u);
	EXPECT_EQ(During.DroppedEvents, 0u);
	// Every payload went to the spool, and the timed flush took the last one.
	EXPECT_EQ(During.SpooledEvents, uint64(SessionEvents));
	// Probes one at a time, further and further apart: far fewer than the payloads times the frames.
	EXPECT_GT(Answered500.load(), 0);
	EXPECT_LE(Answered500.load(), 20);

	bHealthy = true;
	const FAnalyticsDeliveryStats Stats = DeliverAll(Provider, SessionEvents, 5.0);
	const FArrivalCount Count = CountArrivals({ &Collector.GetStore() }, "Numbered", "N", SessionEvents);
	EXPECT_EQ(Count.Once, Count.Expected) << Count;
	EXPECT_EQ(Count.Missing + Count.Duplicates + Count.Foreign, 0) << Count;
	EXPECT_EQ(Stats.DeliveredEvents, uint64(SessionEvents));
	EXPECT_EQ(Stats.DroppedEvents, 0u);
	// A 500 may come after the collector took the payload: each such resend is a duplicate risk.
	EXPECT_GT(Stats.DuplicateRisks, 0u);
	EXPECT_EQ(Collector.GetStats().RepeatsDropped, 0u);
	std::printf("[ figures  ] 500 for 300 s of the clock, then healthy: %d answers 500 while %d payloads waited in the spool; %s; %s\n",
		Answered500.load(), FilesDuring, Figures(Stats).c_str(), testing::PrintToString(Count).c_str());
}

// The first requests get 429 with "Retry-After: 20": each next request comes at least 20 s of
// the clock after the 429 before it (and at most a tenth more, plus a frame), and then all flow.
TEST_F(DeliveryOutageTest, ResendsWaitForRetryAfterOnTheClock)
{
	constexpr int32 Throttled = 4;
	constexpr double RetryAfter = 20.0;
	constexpr int64 Events = 600;
	FCollectorServer& Collector = StartCollector();
	FFrontServer Front(Collector, [&](size_t Index, httplib::Response& Response) {
		if (Index >= size_t(Throttled))
		{
			return false;
		}
		Response.status = 429;
		Response.set_header("Retry-After", "20");
		Response.set_content("slow down", "text/plain");
		return true;
	});
	FProviderPtr Provider = MakeProvider(PayloadConfig(Front.BaseUrl()));
	RecordNumbered(*Provider, 0, Events);
	const FAnalyticsDeliveryStats Stats = DeliverAll(Provider, Events, 1.0);

	const std::vector<double> Arrivals = Front.ArrivalTimes();
	ASSERT_GT(Arrivals.size(), size_t(Throttled));
	std::string Gaps;
	for (int32 Index = 1; Index <= Throttled; ++Index)
	{
		// Requests in the window of the 429 before: only that one.
		const double From = Arrivals[Index - 1];
		const auto InWindow = std::count_if(Arrivals.begin(), Arrivals.end(), [&](double At) { return At >= From && At < From + RetryAfter; });
		EXPECT_EQ(InWindow, 1) << "request " << Index - 1 << " at " << From;
		EXPECT_LE(Arrivals[Index] - From, RetryAfter * 1.1 + 2.0) << "request " << Index;
		Gaps += (Gaps.empty() ? "" : ", ") + std::to_string(int32(Arrivals[Index] - From)) + " s";
	}
	const FArrivalCount Count = CountArrivals({ &Collector.GetStore() }, "Numbered", "N", Events);
	EXPECT_EQ(Count.Once, Count.Expected) << Count;
	EXPECT_EQ(Count.Missing + Count.Duplicates + Count.Foreign, 0) << Count;
	EXPECT_EQ(Stats.FailedRequests, uint64(Throttled));
	EXPECT_EQ(Stats.DroppedEvents, 0u);
	EXPECT_EQ(Arrivals.size(), size_t(Throttled) + Collector.GetStats().StoredRequests);
	std::printf("[ figures  ] 429 with Retry-After 20 to the first %d requests: the next request came %s later on the clock; "
				"%zu requests in all; %s; %s\n",
		Throttled, Gaps.c_str(), Arrivals.size(), Figures(Stats).c_str(), testing::PrintToString(Count).c_str());
}
