/*
 * Checks the faults that a collector injects on purpose: chosen statuses, closed connections and
 * delays. WithFaults builds the settings, and Statuses sends numbered requests one after another,
 * so the position of each result shows which request was picked. The tests compare those results
 * with the store and the statistics, because a picked request must leave no event behind. The last
 * test needs a second thread, since its request waits while the server is stopped.
 */
#include "CollectorTestClient.h"
#include "LogCapture.h"

namespace
{
	FCollectorSettings WithFaults(const FCollectorFaultSettings& Faults)
	{
		FCollectorSettings Settings;
		Settings.Faults = Faults;
		return Settings;
	}

	// The status of each of Count requests, 0 for one that got no answer.
	std::vector<int> Statuses(const FTestCollector& Collector, int Count)
	{
		std::vector<int> Out;
		for (int Index = 0; Index < Count; ++Index)
		{
			// Event names count from 1 like the collector's request numbers, so a name missing
			// from the store tells which request was picked.
			const httplib::Result Result = Collector.Post(PayloadOf({"E" + std::to_string(Index + 1)}));
			Out.push_back(Result ? Result->status : 0);
		}
		return Out;
	}
}

TEST(CollectorFaultTest, FailsEveryNthRequestWithTheChosenStatus)
{
	FCollectorFaultSettings Faults;
	Faults.FailEvery = 3;
	Faults.FailStatus = 429;
	FLogCapture Log;
	FTestCollector Collector(WithFaults(Faults));

	// Requests 3 and 6 fail; the legacy request below is number 7 and passes.
	EXPECT_EQ(Statuses(Collector, 6), (std::vector<int>{200, 200, 429, 200, 200, 429}));
	// The legacy protocol counts in the same sequence.
	const httplib::Result Legacy = Collector.Legacy("SessionID=s&AppID=a&AppVersion=v&UserID=u&EventName=E7");
	ASSERT_TRUE(Legacy);
	EXPECT_EQ(Legacy->status, 200);
	// E3 and E6 are absent: a request failed on purpose stores nothing.
	EXPECT_EQ(Collector.Server.GetStore().CountEventsByName(),
		(std::map<std::string, int64>{{"E1", 1}, {"E2", 1}, {"E4", 1}, {"E5", 1}, {"E7", 1}}));
	EXPECT_EQ(Collector.Server.GetStats().InjectedFailures, 2u);
	EXPECT_TRUE(Log.Contains(TEXT("Injected status 429 for request 3"))) << Log.Dump();
}

TEST(CollectorFaultTest, FailsASeededShareOfRequests)
{
	// Shares 0 and 1 must be exact. For 0.5, 20 failures of 40 are expected with a standard
	// deviation of about 3.2, so 8 to 32 is wide enough for nearly any seed.
	struct
	{
		double Share;
		uint32 Seed;
		int MinFailed;
		int MaxFailed;
	} Cases[] = {
		{0.0, 1, 0, 0},
		{1.0, 1, 40, 40},
		{0.5, 7, 8, 32},
		{0.5, 8, 8, 32},
	};
	std::vector<std::vector<int>> Runs;
	for (const auto& Case : Cases)
	{
		FCollectorFaultSettings Faults;
		Faults.FailShare = Case.Share;
		Faults.Seed = Case.Seed;
		// The same seed fails the same requests in a second collector.
		std::vector<int> First, Second;
		{
			FTestCollector Collector(WithFaults(Faults));
			First = Statuses(Collector, 40);
			// Each payload holds one event, so stored events and 200 answers must match in number.
			EXPECT_EQ(Collector.Server.GetStore().CountEvents(), std::count(First.begin(), First.end(), 200));
		}
		{
			FTestCollector Collector(WithFaults(Faults));
			Second = Statuses(Collector, 40);
		}
		EXPECT_EQ(First, Second) << "share " << Case.Share << " seed " << Case.Seed;
		const int Failed = int(std::count(First.begin(), First.end(), 503));
		EXPECT_GE(Failed, Case.MinFailed) << Case.Share;
		EXPECT_LE(Failed, Case.MaxFailed) << Case.Share;
		// Rules out any third result, such as a request without an answer.
		EXPECT_EQ(Failed + std::count(First.begin(), First.end(), 200), 40);
		Runs.push_back(First);
	}
	// Rows 2 and 3 share 0.5 and differ only in their seed.
	EXPECT_NE(Runs[2], Runs[3]) << "another seed fails other requests";
}

TEST(CollectorFaultTest, ClosesEveryNthConnectionWithoutAnAnswer)
{
	FCollectorFaultSettings Faults;
	Faults.DropEvery = 2;
	// Dropping wins over failing when both pick a request.
	Faults.FailEvery = 4;
	FLogCapture Log;
	FTestCollector Collector(WithFaults(Faults));

	// Requests 2 and 4 are dropped. Number 4 is also due to fail, yet shows 0 here and leaves the
	// failure count below at zero. A client that silently sent again would shift this pattern.
	EXPECT_EQ(Statuses(Collector, 5), (std::vector<int>{200, 0, 200, 0, 200}));
	EXPECT_EQ(Collector.Server.GetStore().CountEventsByName(), (std::map<std::string, int64>{{"E1", 1}, {"E3", 1}, {"E5", 1}}));
	EXPECT_EQ(Collector.Server.GetStats().Dropped, 2u);
	EXPECT_EQ(Collector.Server.GetStats().InjectedFailures, 0u);
	EXPECT_TRUE(Log.Contains(TEXT("Dropped request 2"))) << Log.Dump();
	EXPECT_FALSE(Log.Contains(TEXT("was not found"))) << Log.Dump();
}

TEST(CollectorFaultTest, DelaysEveryAnswer)
{
	FCollectorFaultSettings Faults;
	Faults.DelayMs = 250;
	Faults.FailEvery = 2;
	FTestCollector Collector(WithFaults(Faults));
	// The first request succeeds and the second fails on purpose; both must wait.
	for (const int Expected : {200, 503})
	{
		const auto Start = std::chrono::steady_clock::now();
		const httplib::Result Result = Collector.Post(PayloadOf({"A"}));
		const auto Elapsed = std::chrono::steady_clock::now() - Start;
		ASSERT_TRUE(Result);
		EXPECT_EQ(Result->status, Expected);
		// Only the lower bound is checked, as a busy machine may take longer.
		EXPECT_GE(Elapsed, std::chrono::milliseconds(250));
	}
}

TEST(CollectorFaultTest, StopEndsADelayedAnswerAtOnce)
{
	FCollectorFaultSettings Faults;
	// Ten minutes, so the test can finish in time only if Stop cuts the wait short.
	Faults.DelayMs = 600000;
	FTestCollector Collector(WithFaults(Faults));
	int Status = 0;
	// Post blocks until the answer comes, so it runs on its own thread while this one stops the
	// server.
	std::thread Sender([&Collector, &Status] {
		const httplib::Result Result = Collector.Post(PayloadOf({"A"}));
		Status = Result ? Result->status : -1;
	});
	// The event is stored before its answer waits.
	ASSERT_TRUE(Collector.Server.WaitForEvents(1, std::chrono::seconds(30)));
	const auto Start = std::chrono::steady_clock::now();
	Collector.Server.Stop();
	// A generous limit for slow machines, still far below the ten-minute delay.
	EXPECT_LT(std::chrono::steady_clock::now() - Start, std::chrono::seconds(30));
	// Joining first makes the plain int Status readable here without a lock.
	Sender.join();
	// The waiting answer is sent early, not lost.
	EXPECT_EQ(Status, 200);
	EXPECT_FALSE(Collector.Server.IsRunning());
}
