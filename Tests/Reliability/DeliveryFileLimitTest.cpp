// A launch whose RLIMIT_FSIZE is one page, below the size of any spool file: it cannot make spool
// files, and writing past the limit would raise SIGXFSZ, which ends a process. It must end
// normally, count the files it could not make, keep its events in memory as far as the bound
// allows (delivered when the collector is up, dropped and counted otherwise), and leave the files
// of earlier launches as it found them, for the next launch to deliver.
#include "DeliverySupport.h"
#include "FaultSocketServer.h"

#include <set>

namespace
{
	constexpr int32 PayloadBytes = 8000;
	// A spool file's header alone fills it.
	const TCHAR* const OnePage = TEXT("--fsize=4096");

	TArray<FString> NumberOptions(int64 First, int64 Count)
	{
		return { FString::Printf(TEXT("--first=%lld"), (long long)First), FString::Printf(TEXT("--count=%lld"), (long long)Count),
			FString::Printf(TEXT("--payload=%d"), PayloadBytes) };
	}

	FString RefusedUrl()
	{
		return FString::Printf(TEXT("http://127.0.0.1:%d/"), FindRefusingPort());
	}
}

class DeliveryFileLimitTest : public FDeliveryReliabilityTest
{
protected:
	// A limited launch that records 2000 events from First; its counters (checked as far as they
	// do not depend on the collector), or none when it did not end normally.
	std::optional<FChildStats> RunLimited(const FString& Server, int64 First, bool bSettle)
	{
		TArray<FString> Options = NumberOptions(First, 2000);
		Options.Add(OnePage);
		Options.Add(bSettle ? TEXT("--settle=1") : TEXT("--settle=0"));
		const auto Child = StartChild("session", Server, Options);
		std::optional<FChildStats> Stats = ReadChildStats(*Child);
		const int Result = Child->Wait();
		EXPECT_EQ(Result, 0) << "the limited launch did not end normally (" << -SIGXFSZ << " is SIGXFSZ)";
		if (!Stats || Result != 0)
		{
			return std::nullopt;
		}
		EXPECT_EQ((*Stats)["recorded"], 2000u);
		EXPECT_GT((*Stats)["spoolerrors"], 0u);
		EXPECT_EQ((*Stats)["dropped"], (*Stats)["droppedspoolerror"]);
		return Stats;
	}

	// A provider of this process delivers what the spool holds to Collector.
	void DeliverSpool(FCollectorServer& Collector)
	{
		FProviderPtr Next = MakeProvider(MakeConfig(BaseUrl(Collector)));
		EXPECT_TRUE(FrameUntil(*Next, [&](const FAnalyticsDeliveryStats&) { return SpoolFileCount() == 0; }, 400, 5.0))
			<< SpoolFileCount() << " spool files left";
	}
};

// The earlier launch ended normally with its collector down, so its payloads wait finished.
TEST_F(DeliveryFileLimitTest, ALaunchWithAFileSizeLimitBelowASpoolFileCountsItAndHarmsNoFile)
{
	FCollectorServer& Collector = StartCollector();
	{
		const auto Earlier = StartChild("session", RefusedUrl(), NumberOptions(0, 1000));
		ASSERT_TRUE(ReadChildStats(*Earlier));
		EXPECT_EQ(Earlier->Wait(), 0);
	}
	const int32 EarlierFiles = SpoolFileCount();
	ASSERT_GE(EarlierFiles, 2);

	std::optional<FChildStats> Down = RunLimited(RefusedUrl(), 100000, false);
	ASSERT_TRUE(Down);
	EXPECT_EQ((*Down)["delivered"], 0u);
	// With the collector up it also sends the earlier launch's files, and what does not fit into
	// memory behind them is dropped and counted.
	std::optional<FChildStats> Up = RunLimited(BaseUrl(Collector), 200000, true);
	ASSERT_TRUE(Up);

	DeliverSpool(Collector);
	const std::unordered_map<int64, int32> Arrived = CountNumbers(Collector.GetStore());
	int64 Earlier = 0;
	int64 Limited = 0;
	int64 Twice = 0;
	for (const auto& [Number, Times] : Arrived)
	{
		Earlier += Number < 1000 ? 1 : 0;
		Limited += Number >= 200000 && Number < 202000 ? 1 : 0;
		Twice += Times > 1 ? 1 : 0;
		EXPECT_FALSE(Number >= 100000 && Number < 200000) << "an event of the launch without a collector arrived: " << Number;
	}
	EXPECT_EQ(Earlier, 1000);
	EXPECT_GT(Limited, 0);
	EXPECT_EQ(uint64(Limited), (*Up)["delivered"] - 1000u);
	EXPECT_EQ(uint64(Limited) + (*Up)["dropped"], 2000u) << "an event of the limited launch neither arrived nor was counted";
	EXPECT_EQ(Twice, 0);
	std::printf("[ figures  ] RLIMIT_FSIZE of one page: an earlier launch left %d spool files (1000 events), all %lld arrived; the limited "
				"launch with the collector down counted %llu spool errors and dropped %llu events before exit; with it up, %llu spool "
				"errors, %llu events delivered (%lld of its own 2000 arrived, %llu dropped as a spool error); %lld events arrived twice\n",
		EarlierFiles, (long long)Earlier, (unsigned long long)(*Down)["spoolerrors"], (unsigned long long)(*Down)["dropped"],
		(unsigned long long)(*Up)["spoolerrors"], (unsigned long long)(*Up)["delivered"], (long long)Limited,
		(unsigned long long)(*Up)["dropped"], (long long)Twice);
}

// A launch under a file-size limit smaller than a killed launch's file: finishing that file in
// place would write past the limit (SIGXFSZ, or a failed write that cost the file), so the
// payload is sent as read and the file is left for the next reader.
TEST_F(DeliveryFileLimitTest, ALaunchWithAFileSizeLimitSendsTheFileOfAKilledLaunch)
{
	FCollectorServer& Collector = StartCollector();
	std::set<int64> Reported;
	{
		const auto Killed = StartChild("endless", RefusedUrl(), NumberOptions(0, 0));
		FString Line;
		EXPECT_TRUE(Killed->ReadLine(Line, 30.0) && Line == TEXT("ready"));
		while (Reported.size() < 1000 && Killed->ReadLine(Line, 30.0))
		{
			Reported.insert(std::strtoll(Line.ToUTF8().c_str(), nullptr, 10));
		}
		Killed->Kill(SIGKILL);
		while (Killed->ReadLine(Line, 30.0))
		{
			Reported.insert(std::strtoll(Line.ToUTF8().c_str(), nullptr, 10));
		}
		EXPECT_EQ(Killed->Wait(), -SIGKILL);
	}
	EXPECT_TRUE(RunLimited(BaseUrl(Collector), 200000, true));

	DeliverSpool(Collector);
	const std::unordered_map<int64, int32> Arrived = CountNumbers(Collector.GetStore());
	int64 Missing = 0;
	for (const int64 Number : Reported)
	{
		Missing += Arrived.count(Number) == 0 ? 1 : 0;
	}
	EXPECT_EQ(Missing, 0) << "of " << Reported.size() << " events the killed launch reported";
}
