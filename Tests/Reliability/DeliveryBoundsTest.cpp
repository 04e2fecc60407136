// The delivery's bounds under pressure: memory while the collector never answers (the spool takes
// what may not wait in memory), and a spool directory that cannot be used (the provider says so
// once and goes on without a spool, holding what it may in memory and counting what it drops).
#include "DeliverySupport.h"
#include "FaultSocketServer.h"
#include "LogCapture.h"

#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace
{
	constexpr int32 PayloadBytes = 8000;
	// A payload may pass its soft bound by the event that does not fit any more.
	constexpr uint64 PayloadMargin = 1024;

}

class DeliveryBoundsTest : public FDeliveryReliabilityTest
{
protected:
	FAnalyticsVQ::Config PayloadConfig(const FString& Server) const
	{
		FAnalyticsVQ::Config Config = MakeConfig(Server);
		Config.MaximumPayloadSize = PayloadBytes;
		return Config;
	}

	FString RefusedUrl() const { return FString::Printf(TEXT("http://127.0.0.1:%d/"), FindRefusingPort()); }
};

// Four payloads may be in flight; the collector takes them and never answers. Recording goes on
// for a hundred frames: the bytes held stay within four payloads, the spool grows, and the next
// launch delivers every event.
TEST_F(DeliveryBoundsTest, MemoryStaysWithinThePendingPayloadsWhileTheCollectorNeverAnswers)
{
	constexpr int32 Pending = 4;
	constexpr int32 Frames = 100;
	constexpr int64 PerFrame = 200;
	WriteDeliveryIni("MaxPendingPayloads=4\n");
	const uint64 Bound = Pending * (PayloadBytes + PayloadMargin);
	auto Silent = std::make_unique<FFaultSocketServer>(EFaultBehaviour::Silent);
	uint64 MostHeld = 0;
	std::vector<uint64> SpooledAt;
	int32 Files = 0;
	{
		FProviderPtr Provider = MakeProvider(PayloadConfig(Silent->BaseUrl()));
		for (int32 Index = 0; Index < Frames; ++Index)
		{
			RecordNumbered(*Provider, Index * PerFrame, PerFrame);
			Frame(1.0);
			const FAnalyticsDeliveryStats Stats = GetAnalyticsDeliveryStats(*Provider);
			MostHeld = std::max(MostHeld, Stats.PayloadBytesInMemory);
			EXPECT_LE(Stats.PayloadBytesInMemory, Bound) << "frame " << Index;
			if (Index % 25 == 24)
			{
				SpooledAt.push_back(Stats.SpooledEvents);
			}
		}
		const FAnalyticsDeliveryStats Stats = GetAnalyticsDeliveryStats(*Provider);
		EXPECT_EQ(Stats.RecordedEvents, uint64(Frames * PerFrame));
		EXPECT_EQ(Stats.DroppedEvents, 0u);
		EXPECT_EQ(Stats.DeliveredEvents, 0u);
		Files = SpoolFileCount();
	}
	for (size_t Index = 1; Index < SpooledAt.size(); ++Index)
	{
		EXPECT_GT(SpooledAt[Index], SpooledAt[Index - 1]) << "the spool stopped taking payloads";
	}
	EXPECT_LE(Silent->PeakOpen(), Pending);
	const int32 Accepted = Silent->Accepted();
	// The requests still hanging end with the HTTP module; their payloads stay in the spool.
	RestartHttp();
	Silent.reset();

	FCollectorServer& Collector = StartCollector();
	FProviderPtr Next = MakeProvider(PayloadConfig(BaseUrl(Collector)));
	EXPECT_TRUE(FrameUntil(*Next, [&](const FAnalyticsDeliveryStats&) { return SpoolFileCount() == 0; }, 1000, 5.0));
	const FArrivalCount Count = CountArrivals({ &Collector.GetStore() }, "Numbered", "N", Frames * PerFrame);
	EXPECT_EQ(Count.Once, Count.Expected) << Count;
	EXPECT_EQ(Count.Missing + Count.Duplicates + Count.Foreign, 0) << Count;
	std::printf("[ figures  ] silent collector, %d pending payloads allowed: at most %llu payload bytes held (bound %llu), %d connections "
				"(at most %d open); spooled events after 25/50/75/100 frames: %llu/%llu/%llu/%llu; %d spool files at exit; next launch: %s\n",
		Pending, (unsigned long long)MostHeld, (unsigned long long)Bound, Accepted, Pending, (unsigned long long)SpooledAt[0],
		(unsigned long long)SpooledAt[1], (unsigned long long)SpooledAt[2], (unsigned long long)SpooledAt[3], Files,
		testing::PrintToString(Count).c_str());
}

// Spool directories that cannot be used, made so that they stay unusable for root too: the
// provider warns once (without the path), delivers while the collector is up, and while it is
// down holds at most MaxPendingPayloads payloads in memory and counts every drop.
TEST_F(DeliveryBoundsTest, AnUnusableSpoolDirectoryTurnsTheSpoolOffWithAWarning)
{
	namespace fs = std::filesystem;
	struct FCase
	{
		const char* Name;
		// Makes the unusable spool of the application at AppDir in Root; false when this user cannot.
		bool (*Make)(const std::string& Root, const std::string& AppDir);
	} Cases[] = {
		{ "the spool root is a regular file", [](const std::string& Root, const std::string&) { return bool(std::ofstream(Root) << "file"); } },
		{ "the application's directory is a regular file",
			[](const std::string& Root, const std::string& AppDir) { return fs::create_directory(Root) && bool(std::ofstream(AppDir) << "file"); } },
		{ "the application's directory is a symlink to a directory of ours",
			[](const std::string& Root, const std::string& AppDir) {
				return fs::create_directory(Root) && fs::create_directory(Root + "/Target") && symlink("Target", AppDir.c_str()) == 0;
			} },
		{ "the application's directory belongs to another user",
			[](const std::string&, const std::string& AppDir) {
				return geteuid() == 0 && fs::create_directories(AppDir) && chown(AppDir.c_str(), 65534, 65534) == 0;
			} },
	};
	constexpr int32 Pending = 2;
	std::string Figures;
	for (size_t Index = 0; Index < std::size(Cases); ++Index)
	{
		const FCase& Case = Cases[Index];
		SCOPED_TRACE(Case.Name);
		const std::string RootName = "Unusable" + std::to_string(Index);
		if (!Case.Make(Temp.Native(FString::FromUTF8(RootName.c_str())), Temp.Native(FString::FromUTF8((RootName + "/ReliabilityKey").c_str()))))
		{
			std::printf("[ skipped  ] %s: this user cannot make it\n", Case.Name);
			continue;
		}
		WriteDeliveryIni("MaxPendingPayloads=2\n", RootName);
		FLogCapture Log;
		FCollectorServer& Collector = StartCollector();
		{
			// One payload at a time, each sent and answered before the next: without a spool the
			// bound leaves no room for more (see the disabled test below).
			FProviderPtr Provider = MakeProvider(PayloadConfig(BaseUrl(Collector)));
			for (int64 First = 0; First < 500; First += 100)
			{
				RecordNumbered(*Provider, First, 100);
				Provider->FlushEvents();
				SettledFrame(*Provider, 1.0);
			}
			EXPECT_TRUE(FrameUntil(*Provider, [](const FAnalyticsDeliveryStats& Stats) { return Stats.DeliveredEvents >= 500; }, 20));
		}
		const FArrivalCount Count = CountArrivals({ &Collector.GetStore() }, "Numbered", "N", 500);
		EXPECT_EQ(Count.Once, Count.Expected) << Count;
		FAnalyticsDeliveryStats Down;
		{
			FProviderPtr Provider = MakeProvider(PayloadConfig(RefusedUrl()));
			RecordNumbered(*Provider, 1000, 2000);
			for (int32 Step = 0; Step < 20; ++Step)
			{
				EXPECT_LE(SettledFrame(*Provider, 5.0, true).PayloadBytesInMemory, Pending * (PayloadBytes + PayloadMargin));
			}
			Down = GetAnalyticsDeliveryStats(*Provider);
		}
		EXPECT_EQ(Down.RecordedEvents, 2000u);
		EXPECT_EQ(Down.SpooledEvents, 0u);
		EXPECT_GT(Down.DroppedMemoryBound, 0u);
		EXPECT_EQ(Down.DroppedEvents, Down.DroppedMemoryBound);
		EXPECT_EQ(Log.Count(TEXT("LogAnalytics: Warning: The delivery spool is off for this provider")), 2) << Log.Dump();
		EXPECT_EQ(Log.Count(TEXT("they were unsent at exit and the spool is off")), 1) << Log.Dump();
		for (const FCapturedLogLine& Line : Log.Lines())
		{
			EXPECT_FALSE(Line.Verbosity <= ELogVerbosity::Warning && Line.Message.Contains(FString::FromUTF8(RootName.c_str())))
				<< "a warning names the spool's path: " << Line.Text().ToUTF8();
		}
		std::error_code Error;
		for (const auto& Entry : fs::recursive_directory_iterator(Temp.Native(FString::FromUTF8(RootName.c_str())), Error))
		{
			EXPECT_NE(Entry.path().extension(), ".vqspool") << "a spool file was made in " << Entry.path();
		}
		Figures += std::string(Figures.empty() ? "" : "; ") + Case.Name + ": " + std::to_string(Count.Once) + " of 500 delivered with the collector up, "
			+ std::to_string(Down.DroppedMemoryBound) + " of 2000 dropped for the memory bound with it down";
	}
	std::printf("[ figures  ] unusable spool directories: %s\n", Figures.c_str());
}

// Without a spool, a burst of more payloads than MaxPendingPayloads while the collector answers
// every request: nothing failed, so nothing may be dropped. The memory bound holds once the
// collector stops keeping up, not while a burst drains.
TEST_F(DeliveryBoundsTest, WithoutASpoolABurstArrivesWhileTheCollectorAnswers)
{
	WriteDeliveryIni("Enabled=False\nMaxPendingPayloads=2\n");
	FCollectorServer& Collector = StartCollector();
	FProviderPtr Provider = MakeProvider(PayloadConfig(BaseUrl(Collector)));
	// About six payloads between two frames.
	RecordNumbered(*Provider, 0, 750);
	EXPECT_TRUE(FrameUntil(*Provider, [](const FAnalyticsDeliveryStats& Stats) { return Stats.DeliveredEvents + Stats.DroppedEvents >= 750; }, 100, 5.0, true));
	const FAnalyticsDeliveryStats Stats = GetAnalyticsDeliveryStats(*Provider);
	const FArrivalCount Count = CountArrivals({ &Collector.GetStore() }, "Numbered", "N", 750);
	EXPECT_EQ(Count.Once, Count.Expected) << Count;
	EXPECT_EQ(Stats.DroppedMemoryBound, 0u);
	EXPECT_EQ(Collector.GetStats().InjectedFailures, 0u);
}
