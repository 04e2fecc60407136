// Two mends of the provider under the delivery spool, seen from outside: FlushEvents on the ticker
// thread returns while four threads record flat out, and what was cached when it was called goes
// out with it; and an identity change keeps its order: events recorded before SetUserId arrive
// under the old UserID, and (while the collector takes every payload) before the new identity's.
// Headers that SetHeader must refuse are covered by HttpBadInputTest.
#include "DeliverySupport.h"
#include "FaultSocketServer.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace
{
	using FClock = std::chrono::steady_clock;

	constexpr int32 PayloadBytes = 8000;

	// Waits (real time) until Done holds; false after TimeoutSeconds.
	bool WaitUntil(const std::function<bool()>& Done, double TimeoutSeconds)
	{
		const FClock::time_point Deadline = FClock::now() + std::chrono::duration_cast<FClock::duration>(std::chrono::duration<double>(TimeoutSeconds));
		while (!Done())
		{
			if (FClock::now() > Deadline)
			{
				return false;
			}
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		}
		return true;
	}
}

class DeliveryMendsTest : public FDeliveryReliabilityTest
{
protected:
	FAnalyticsVQ::Config PayloadConfig(const FString& Server) const
	{
		FAnalyticsVQ::Config Config = MakeConfig(Server);
		Config.MaximumPayloadSize = PayloadBytes;
		return Config;
	}

	// Numbers [First, First + Count) under UserId, a hundred a frame.
	void RecordAs(IAnalyticsProviderVQ& Provider, const TCHAR* UserId, int64 First, int64 Count)
	{
		Provider.SetUserId(UserId);
		for (int64 Number = First; Number < First + Count; Number += 100)
		{
			RecordNumbered(Provider, Number, 100);
			SettledFrame(Provider, 1.0);
		}
	}
};

TEST_F(DeliveryMendsTest, FlushEventsReturnsWhileFourThreadsRecordFlatOutAndSendsWhatWasCached)
{
	constexpr int32 Recorders = 4;
	constexpr int64 Marked = 200;
	// Every payload the flush takes leaves at once, so the marked events need no tick to go out.
	WriteDeliveryIni("MaxPendingPayloads=100000\n");
	FCollectorServer& Collector = StartCollector();
	FAnalyticsVQ::Config Config = MakeConfig(BaseUrl(Collector));
	Config.MaximumPayloadSize = 20000;
	Config.FlushIntervalSeconds = 1.0e6f;
	FProviderPtr Provider = MakeProvider(Config);

	std::atomic<bool> bStop{ false };
	std::atomic<bool> bFlushed{ false };
	std::atomic<bool> bWatchdogFired{ false };
	std::atomic<int64> Recorded{ 0 };
	std::vector<std::thread> Threads;
	for (int32 Thread = 0; Thread < Recorders; ++Thread)
	{
		Threads.emplace_back([&, Thread] {
			for (int64 Index = 0; !bStop.load(std::memory_order_relaxed); ++Index)
			{
				Provider->RecordEvent(TEXT("Flat"), { FAnalyticsEventAttribute(TEXT("T"), Thread), FAnalyticsEventAttribute(TEXT("I"), Index) });
				Recorded.fetch_add(1, std::memory_order_relaxed);
			}
		});
	}
	// Should the flush never return, the recorders stop after a minute and the test says so.
	std::thread Watchdog([&] {
		if (!WaitUntil([&] { return bFlushed.load(); }, 60.0))
		{
			bWatchdogFired = true;
			bStop = true;
		}
	});
	EXPECT_TRUE(WaitUntil([&] { return Recorded.load() >= 5000; }, 30.0));
	RecordNumbered(*Provider, 0, Marked);
	const FClock::time_point FlushStart = FClock::now();
	Provider->FlushEvents();
	const double FlushSeconds = std::chrono::duration<double>(FClock::now() - FlushStart).count();
	bFlushed = true;
	const int64 AtReturn = Recorded.load();
	EXPECT_TRUE(WaitUntil([&] { return Recorded.load() > AtReturn + 1000; }, 30.0)) << "the recorders did not run on after the flush";
	const bool bRunningAfter = !bStop.load();
	bStop = true;
	for (std::thread& Thread : Threads)
	{
		Thread.join();
	}
	Watchdog.join();
	EXPECT_FALSE(bWatchdogFired.load()) << "FlushEvents did not return while the recorders ran";
	EXPECT_TRUE(bRunningAfter);

	// No frame since: the flush itself sent them.
	FArrivalCount Count;
	EXPECT_TRUE(WaitUntil([&] {
		Count = CountArrivals({ &Collector.GetStore() }, "Numbered", "N", Marked);
		return Count.Once == Marked;
	}, 30.0)) << Count;
	EXPECT_EQ(Count.Duplicates, 0);
	std::printf("[ figures  ] FlushEvents while %d threads recorded flat out: returned after %.3f s with %lld events recorded by then and "
				"%lld in all; %lld of the %lld events cached before it arrived with no frame after it (%llu requests stored by then)\n",
		Recorders, FlushSeconds, (long long)AtReturn, (long long)Recorded.load(), (long long)Count.Once, (long long)Marked,
		(unsigned long long)Collector.GetStats().StoredRequests);
}

TEST_F(DeliveryMendsTest, EventsRecordedBeforeSetUserIdArriveUnderTheOldUserIdAndFirst)
{
	enum class EWay { Up, DownThenNextLaunch, EverySecond503 };
	struct FCase
	{
		const char* Name;
		EWay Way;
		// Payloads that fail are sent again after those behind them (so that one that keeps
		// failing holds none back), so the order holds only while none fails.
		bool bOrdered;
	} Cases[] = {
		{ "collector up", EWay::Up, true },
		{ "collector down, then the next launch", EWay::DownThenNextLaunch, true },
		{ "503 to every second request", EWay::EverySecond503, false },
	};
	std::string Figures;
	for (const FCase& Case : Cases)
	{
		SCOPED_TRACE(Case.Name);
		// One payload in flight at a time, so that the collector stores them in the order they are sent.
		WriteDeliveryIni("MaxPendingPayloads=1\n", std::string("Spool-") + std::to_string(int32(Case.Way)));
		FCollectorSettings Settings;
		Settings.Faults.FailEvery = Case.Way == EWay::EverySecond503 ? 2 : 0;
		FCollectorServer& Collector = StartCollector(Settings);
		const auto Refusing = FString::Printf(TEXT("http://127.0.0.1:%d/"), FindRefusingPort());
		FProviderPtr Provider = MakeProvider(PayloadConfig(Case.Way == EWay::DownThenNextLaunch ? Refusing : BaseUrl(Collector)));
		RecordAs(*Provider, TEXT("PlayerA"), 0, 600);
		RecordAs(*Provider, TEXT("PlayerB"), 600, 600);
		if (Case.Way == EWay::DownThenNextLaunch)
		{
			Provider = MakeProvider(PayloadConfig(BaseUrl(Collector)));
			Provider->SetUserId(TEXT("PlayerC"));
		}
		EXPECT_TRUE(FrameUntil(*Provider, [](const FAnalyticsDeliveryStats& Stats) { return Stats.DeliveredEvents >= 1200; }, 400, 5.0));

		std::vector<FStoredEvent> Events;
		std::string Error;
		ASSERT_TRUE(Collector.GetStore().ReadEvents(Events, Error)) << Error;
		int64 WrongUser = 0;
		int64 LastOld = 0;
		int64 FirstNew = INT64_MAX;
		for (const FStoredEvent& Event : Events)
		{
			const nlohmann::json* Number = Event.FindAttribute("N");
			const bool bOld = Number && Number->is_number_integer() && Number->get<int64>() < 600;
			WrongUser += Event.UserId == (bOld ? "PlayerA" : "PlayerB") ? 0 : 1;
			LastOld = bOld ? std::max(LastOld, Event.RequestId) : LastOld;
			FirstNew = bOld ? FirstNew : std::min(FirstNew, Event.RequestId);
		}
		EXPECT_EQ(Events.size(), 1200u);
		EXPECT_EQ(WrongUser, 0);
		if (Case.bOrdered)
		{
			EXPECT_LT(LastOld, FirstNew) << "a payload of the new identity was stored before one of the old";
		}
		Figures += std::string(Figures.empty() ? "" : "; ") + Case.Name + ": " + std::to_string(Events.size()) + " events, " + std::to_string(WrongUser)
			+ " under the wrong UserID, the old identity's last request " + std::to_string(LastOld) + ", the new one's first " + std::to_string(FirstNew);
	}
	std::printf("[ figures  ] SetUserId between two halves: %s\n", Figures.c_str());
}
