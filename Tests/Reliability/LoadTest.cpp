// Load: many threads record at once while the ticker thread uploads to a real collector; every
// event must arrive exactly once, told apart by a sequence number in an attribute.
#include "ReliabilitySupport.h"

#include "ConfigCache.h"

#include <atomic>
#include <cstdio>
#include <thread>

namespace
{
	constexpr int32 RecorderCount = 8;
#if defined(__SANITIZE_THREAD__)
	// Every event takes the cache's lock (it must be in the crash-proof payload file when
	// RecordEvent returns), and each lock costs much more under ThreadSanitizer: fewer events keep
	// the run within the test timeout on a two-core machine, with the same eight threads.
	constexpr int32 EventsPerRecorder = 20000;
#else
	constexpr int32 EventsPerRecorder = 50000;
#endif
}

class LoadTest : public FReliabilityTest
{
};

TEST_F(LoadTest, EveryEventOfEightRecordingThreadsArrivesExactlyOnce)
{
	constexpr int64 Total = int64(RecorderCount) * EventsPerRecorder;
	// Every full payload logs a size warning that lists its events; hundreds of them say nothing here.
	const FScopedLogVerbosity Quiet(LogAnalytics, ELogVerbosity::Error);
	FCollectorServer& Collector = StartCollector();
	FAnalyticsVQ::Config Config = MakeConfig(BaseUrl(Collector));
	Config.FlushIntervalSeconds = 1.0f;
	// Payloads that the ticks cannot take as fast as eight threads fill them wait in the spool;
	// under a sanitizer they may pass the default bound of the spool's size before they drain,
	// and that bound's drops are not what this test is about.
	GConfig->SetInt(TEXT("AnalyticsVQ.Delivery"), TEXT("MaxSpoolMegabytes"), 1024, GEngineIni);
	FProviderPtr Provider = MakeProvider(Config);
	Provider->StartSession({});

	std::atomic<int32> Finished{ 0 };
	std::vector<std::thread> Recorders;
	for (int32 Recorder = 0; Recorder < RecorderCount; ++Recorder)
	{
		Recorders.emplace_back([&Provider, &Finished, Recorder]() {
			const int64 First = int64(Recorder) * EventsPerRecorder;
			for (int64 Sequence = First; Sequence < First + EventsPerRecorder; ++Sequence)
			{
				Provider->RecordEvent(TEXT("Load"), { FAnalyticsEventAttribute(TEXT("Seq"), Sequence) });
			}
			Finished.fetch_add(1);
		});
	}
	// The test's thread is the ticker's: frames run, and payloads leave, while the recorders record.
	int64 FramesWhileRecording = 0;
	while (Finished.load() < RecorderCount)
	{
		Frame(0.1);
		++FramesWhileRecording;
		std::this_thread::yield();
	}
	for (std::thread& Recorder : Recorders)
	{
		Recorder.join();
	}
	Provider->EndSession();
	// SessionStart and SessionEnd come on top of the numbered events.
	ASSERT_TRUE(FrameUntilStored(Collector, Total + 2, 1200)) << Collector.GetStore().CountEvents() << " of " << Total + 2 << " stored";
	Provider->BlockUntilFlushed(10.0f);

	const FArrivalCount Count = CountArrivals({ &Collector.GetStore() }, "Load", "Seq", Total);
	const FCollectorStats Stats = Collector.GetStats();
	EXPECT_EQ(Count.Once, Total) << Count;
	EXPECT_EQ(Count.Missing, 0) << Count;
	EXPECT_EQ(Count.Duplicates, 0) << Count;
	EXPECT_EQ(Count.Foreign, 2) << Count;
	EXPECT_EQ(Stats.Refused, 0u);
	EXPECT_EQ(Stats.StoredRequests, Stats.Requests);
	std::printf("[ figures  ] load: %s; %llu requests, %lld frames while recording\n",
		testing::PrintToString(Count).c_str(), (unsigned long long)Stats.Requests, (long long)FramesWhileRecording);
}
