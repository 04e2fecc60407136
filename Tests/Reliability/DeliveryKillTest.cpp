// Launches of a recording process that die: killed with SIGKILL at random moments (over a hundred
// times, in rounds that share one spool, first with the collector down, then with it up and slow
// so that kills land while payloads are in flight), one that aborts and one that segfaults; and
// one that exits right after a burst while its collector accepts and never answers. Each event a
// process reported as recorded arrives at the next launch; after the collector's de-duplication
// none arrives twice. Every failure message carries the seed; DELIVERY_KILL_SEED=<seed> repeats
// the run's choices.
#include "DeliverySupport.h"
#include "FaultSocketServer.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <thread>

namespace
{
	using FClock = std::chrono::steady_clock;

	constexpr int32 KillRounds = 110;
	// The longest a child records before its kill (it also blocks once its output pipe is full):
	// a few payloads per launch, which the last launch sends one at a time.
	constexpr uint32 MaxLifeMicroseconds = 8000;

	uint32 ChooseSeed()
	{
		const char* Text = std::getenv("DELIVERY_KILL_SEED");
		return Text ? uint32(std::strtoul(Text, nullptr, 10)) : std::random_device{}();
	}

	// The numbers a launch wrote before it died, and the first number the next launch may use:
	// past every number this one may have recorded (the one it was killed on included).
	struct FLaunch
	{
		std::vector<int64> Reported;
		int64 NextFirst = 0;
		int Result = 0;
	};

	FLaunch DrainReported(FChildProcess& Child, int64 First)
	{
		FLaunch Launch;
		FString Line;
		while (Child.ReadLine(Line, 30.0))
		{
			if (Line != TEXT("ready"))
			{
				Launch.Reported.push_back(std::strtoll(Line.ToUTF8().c_str(), nullptr, 10));
			}
		}
		Launch.Result = Child.Wait();
		Launch.NextFirst = (Launch.Reported.empty() ? First : Launch.Reported.back() + 1) + 1;
		return Launch;
	}

	// Crash signals also reach a sanitizer's handler, which reports and exits non-zero instead.
	TArray<FString> QuietCrashEnvironment()
	{
		TArray<FString> Env;
		for (const char* Name : { "ASAN_OPTIONS", "TSAN_OPTIONS" })
		{
			const char* Value = std::getenv(Name);
			Env.Add(FString::FromUTF8(Name) + TEXT("=") + (Value ? FString::FromUTF8(Value) + TEXT(":") : FString()) + TEXT("handle_segv=0:handle_abort=0"));
		}
		return Env;
	}

	struct FKillFigures
	{
		int32 Killed = 0;
		int32 KilledBeforeReady = 0;
		int64 Reported = 0;
		int64 ReportedMissing = 0;
		int64 Twice = 0;
		int64 UnreportedArrived = 0;
	};
}

class DeliveryKillTest : public FDeliveryReliabilityTest
{
protected:
	// One launch of the endless recorder, killed after a random part of its life (one in eight
	// while it starts up, before it said "ready").
	FLaunch KillOne(const FString& Server, int64 First, std::mt19937& Random, FKillFigures& Figures)
	{
		const auto Child = StartChild("endless", Server, { FString::Printf(TEXT("--first=%lld"), (long long)First) });
		const bool bYoung = Random() % 8 == 0;
		FString Line;
		if (!bYoung)
		{
			EXPECT_TRUE(Child->ReadLine(Line, 30.0) && Line == TEXT("ready"));
		}
		std::this_thread::sleep_for(std::chrono::microseconds(Random() % (bYoung ? 5000 : MaxLifeMicroseconds)));
		Child->Kill(SIGKILL);
		FLaunch Launch = DrainReported(*Child, First);
		Figures.KilledBeforeReady += bYoung && Launch.Reported.empty() ? 1 : 0;
		Figures.Killed += Launch.Result == -SIGKILL ? 1 : 0;
		EXPECT_EQ(Launch.Result, -SIGKILL);
		return Launch;
	}

	// Launches that end by themselves after Count events: abort() or a segfault.
	FLaunch CrashOne(const char* Mode, const FString& Server, int64 First)
	{
		const auto Child = StartChild(Mode, Server, { FString::Printf(TEXT("--first=%lld"), (long long)First), TEXT("--count=2000") },
			QuietCrashEnvironment());
		FLaunch Launch = DrainReported(*Child, First);
		EXPECT_NE(Launch.Result, 0) << Mode;
		EXPECT_EQ(Launch.Reported.size(), 2000u) << Mode;
		return Launch;
	}
};

TEST_F(DeliveryKillTest, EveryEventReportedBeforeAKillArrivesOnceAtTheNextLaunch)
{
	const uint32 Seed = ChooseSeed();
	SCOPED_TRACE(testing::Message() << "seed " << Seed << " (DELIVERY_KILL_SEED=" << Seed << " repeats the run)");
	std::mt19937 Random(Seed);
	// Many launches leave files: the size bound must not be what removes them.
	WriteDeliveryIni("MaxSpoolMegabytes=2048\n");
	FCollectorSettings Slow;
	Slow.Faults.DelayMs = 10;
	FCollectorServer& Collector = StartCollector(Slow);
	const FString Down = FString::Printf(TEXT("http://127.0.0.1:%d/"), FindRefusingPort());

	std::set<int64> Reported;
	FKillFigures Figures;
	int64 First = 0;
	int32 AbnormalEnds = 0;
	for (int32 Round = 0; Round < KillRounds; ++Round)
	{
		const FLaunch Launch = KillOne(Round < KillRounds / 2 ? Down : BaseUrl(Collector), First, Random, Figures);
		Reported.insert(Launch.Reported.begin(), Launch.Reported.end());
		First = Launch.NextFirst;
		if (Round == KillRounds / 2)
		{
			for (const char* Mode : { "abort", "segv" })
			{
				const FLaunch Crashed = CrashOne(Mode, BaseUrl(Collector), First);
				Reported.insert(Crashed.Reported.begin(), Crashed.Reported.end());
				First = Crashed.NextFirst;
				AbnormalEnds += Crashed.Result != 0 ? 1 : 0;
			}
		}
	}
	const int32 FilesLeft = SpoolFileCount();

	FProviderPtr Next = MakeProvider(MakeConfig(BaseUrl(Collector)));
	EXPECT_TRUE(FrameUntil(*Next, [&](const FAnalyticsDeliveryStats&) { return SpoolFileCount() == 0; }, 4000, 5.0))
		<< SpoolFileCount() << " files left";
	const FAnalyticsDeliveryStats Stats = SettledFrame(*Next, 1.0);
	// Files that a kill caught between their creation and their rename into place.
	int32 HalfMade = 0;
	std::error_code Error;
	for (const auto& Entry : std::filesystem::directory_iterator(AppSpoolDir(), Error))
	{
		HalfMade += Entry.path().extension() == ".tmp" ? 1 : 0;
	}
	const std::unordered_map<int64, int32> Arrived = CountNumbers(Collector.GetStore());
	for (const auto& [Number, Times] : Arrived)
	{
		Figures.Twice += Times > 1 ? 1 : 0;
		Figures.UnreportedArrived += Reported.count(Number) == 0 ? 1 : 0;
	}
	for (const int64 Number : Reported)
	{
		Figures.ReportedMissing += Arrived.count(Number) == 0 ? 1 : 0;
	}
	Figures.Reported = int64(Reported.size());
	EXPECT_EQ(Figures.Killed, KillRounds);
	EXPECT_EQ(AbnormalEnds, 2);
	EXPECT_EQ(Figures.ReportedMissing, 0);
	EXPECT_EQ(Figures.Twice, 0);
	// A launch may record one event more than it reported: the one it was killed on.
	EXPECT_LE(Figures.UnreportedArrived, KillRounds + 2);
	EXPECT_EQ(Stats.DroppedEvents, 0u);
	const FCollectorStats Served = Collector.GetStats();
	std::printf("[ figures  ] delivery kill torture (seed %u): %d launches killed by SIGKILL (%d before they recorded), 1 abort, 1 segfault; "
				"%lld events reported, %lld of them missing, %lld arrived twice, %lld unreported arrived (killed mid-record); "
				"%d spool files left for the last launch, which resent %llu events in %llu requests; the collector dropped %llu repeats "
				"(%llu duplicate risks counted); %llu spool files skipped as damaged; %d half-made temporary files of killed launches still there\n",
		Seed, Figures.Killed, Figures.KilledBeforeReady, (long long)Figures.Reported, (long long)Figures.ReportedMissing, (long long)Figures.Twice,
		(long long)Figures.UnreportedArrived, FilesLeft, (unsigned long long)Stats.ResentEvents, (unsigned long long)Stats.RetriedRequests,
		(unsigned long long)Served.RepeatsDropped, (unsigned long long)Stats.DuplicateRisks, (unsigned long long)Stats.SpoolErrors, HalfMade);
}

// A process that records a burst and exits while its collector accepts and never answers ends
// within a generous bound (a hang check: its requests are cancelled at exit), and the burst waits
// in the spool for the next launch.
TEST_F(DeliveryKillTest, AProcessExitsPromptlyAfterABurstAndTheBurstArrivesAtTheNextLaunch)
{
	constexpr int64 Burst = 60000;
	constexpr double Bound = 10.0;
	FFaultSocketServer Silent(EFaultBehaviour::Silent);
	const auto Child = StartChild("session", Silent.BaseUrl(), { FString::Printf(TEXT("--count=%lld"), (long long)Burst) });
	std::optional<FChildStats> First = ReadChildStats(*Child);
	ASSERT_TRUE(First) << "no stats from the child";
	const FClock::time_point Recorded = FClock::now();
	while (Child->IsRunning() && FClock::now() - Recorded < std::chrono::duration<double>(Bound))
	{
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	}
	const double Ended = std::chrono::duration<double>(FClock::now() - Recorded).count();
	EXPECT_FALSE(Child->IsRunning()) << "still running " << Ended << " s after its burst";
	EXPECT_EQ(Child->Wait(), 0);
	EXPECT_EQ((*First)["recorded"], uint64(Burst));
	EXPECT_EQ((*First)["dropped"], 0u);
	const int32 Files = SpoolFileCount();

	FCollectorServer& Collector = StartCollector();
	FProviderPtr Next = MakeProvider(MakeConfig(BaseUrl(Collector)));
	EXPECT_TRUE(FrameUntil(*Next, [&](const FAnalyticsDeliveryStats& Stats) { return Stats.DeliveredEvents >= uint64(Burst) && SpoolFileCount() == 0; },
		400, 5.0));
	const FAnalyticsDeliveryStats Stats = GetAnalyticsDeliveryStats(*Next);
	const FArrivalCount Count = CountArrivals({ &Collector.GetStore() }, "Numbered", "N", Burst);
	EXPECT_EQ(Count.Once, Count.Expected) << Count;
	EXPECT_EQ(Count.Missing + Count.Duplicates + Count.Foreign, 0) << Count;
	EXPECT_EQ(Stats.DroppedEvents, 0u);
	std::printf("[ figures  ] burst of %lld events, then exit with a silent collector: the child ended %.2f s after its burst "
				"(%d connections accepted), leaving %d spool files; the next launch delivered %llu events in %llu requests; %s\n",
		(long long)Burst, Ended, Silent.Accepted(), Files, (unsigned long long)Stats.DeliveredEvents, (unsigned long long)Stats.RetriedRequests,
		testing::PrintToString(Count).c_str());
}
