// The event cache under several threads: the order of events whose calls did not overlap (taking
// turns, and recording at once), and a log output that records into the cache while the cache is
// writing its own warning.
#include "AnalyticsProviderVQEventCache.h"

#include "ConsoleManager.h"
#include "EventCacheJournal.h"
#include "LogRateLimit.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace
{
	std::vector<std::string> NamesOf(const TArray<uint8>& Payload)
	{
		std::vector<std::string> Names;
		const auto Parsed = nlohmann::json::parse(std::string(reinterpret_cast<const char*>(Payload.GetData()), size_t(Payload.Num())));
		for (const nlohmann::json& Event : Parsed.at("Events"))
		{
			Names.push_back(Event.at("EventName").get<std::string>());
		}
		return Names;
	}

	std::vector<std::string> DrainNames(FAnalyticsProviderVQEventCache& Cache)
	{
		std::vector<std::string> Names;
		for (TArray<uint8> Payload = Cache.FlushCacheUTF8(); Payload.Num() > 0; Payload = Cache.FlushCacheUTF8())
		{
			const std::vector<std::string> More = NamesOf(Payload);
			Names.insert(Names.end(), More.begin(), More.end());
		}
		return Names;
	}

	// Keeps nothing: attached only so that the cache takes its locked path, as with the spool.
	class FNullJournal final : public IEventCacheJournal
	{
	public:
		void OnEventAdded(const uint8*, int32, int32, int32, FDateTime) override {}
		uint64 OnPayloadFinished(int32, int32) override { return 0; }
	};

	// A log output that records an event into the cache for every listing line it receives.
	class FRecordingDevice final : public FOutputDevice
	{
	public:
		explicit FRecordingDevice(FAnalyticsProviderVQEventCache& InCache) : Cache(InCache) { HostLog::AddOutputDevice(this); }
		~FRecordingDevice() override { HostLog::RemoveOutputDevice(this); }
		void Serialize(const TCHAR* Message, ELogVerbosity::Type Verbosity, const FString&) override
		{
			if (Verbosity == ELogVerbosity::Verbose && FString(Message).StartsWith(TEXT("    ")))
			{
				Cache.AddToCache(FString::Printf(TEXT("Logged%d"), Recorded++));
			}
		}
		int32 Recorded = 0;

	private:
		FAnalyticsProviderVQEventCache& Cache;
	};
}

// Threads take turns, each recording only after the previous one's call returned, while an
// owner thread takes payloads as a tick does: the payloads list the events in the order of the
// turns, across threads and payload boundaries, with the journal's locked path and without it.
TEST(EventCacheThreadsTest, EventsRecordedAfterAnotherCallReturnedComeAfterIt)
{
	constexpr int32 Threads = 3;
	constexpr int32 Turns = 3000;
	for (const bool bJournal : { false, true })
	{
		FAnalyticsProviderVQEventCache Cache(4000, 0);
		FNullJournal Journal;
		Cache.SetJournal(bJournal ? &Journal : nullptr);
		std::atomic<int32> Turn{ 0 };
		std::atomic<bool> bDone{ false };
		std::vector<std::string> Names;
		std::thread Owner([&] {
			while (!bDone.load())
			{
				const std::vector<std::string> More = DrainNames(Cache);
				Names.insert(Names.end(), More.begin(), More.end());
			}
		});
		std::vector<std::thread> Recorders;
		for (int32 Thread = 0; Thread < Threads; ++Thread)
		{
			Recorders.emplace_back([&, Thread] {
				for (int32 Mine = Thread; Mine < Turns; Mine += Threads)
				{
					while (Turn.load() != Mine)
					{
						std::this_thread::yield();
					}
					Cache.AddToCache(FString::Printf(TEXT("E%d"), Mine));
					Turn.store(Mine + 1);
				}
			});
		}
		for (std::thread& Recorder : Recorders)
		{
			Recorder.join();
		}
		bDone = true;
		Owner.join();
		const std::vector<std::string> Rest = DrainNames(Cache);
		Names.insert(Names.end(), Rest.begin(), Rest.end());

		ASSERT_EQ(Names.size(), size_t(Turns)) << "journal " << bJournal;
		for (int32 Index = 0; Index < Turns; ++Index)
		{
			ASSERT_EQ(Names[size_t(Index)], "E" + std::to_string(Index)) << "journal " << bJournal;
		}
		Cache.SetJournal(nullptr);
	}
}

// Threads record at once, without taking turns, while an owner takes payloads; each event names
// the last event of every thread whose call had returned when its own call began (a vector
// clock). Every such event comes before it in the payloads, each thread's events keep their
// order, and none is lost or doubled. With small payloads the recording threads merge slices
// of the lanes themselves, several at once; with large ones the owner merges them.
TEST(EventCacheThreadsTest, FreeThreadsKeepTheOrderOfCallsThatDidNotOverlap)
{
	constexpr int32 Threads = 6;
	constexpr int32 PerThread = 10000;
	for (const int32 MaximumPayloadSize : { 1000, 2000, 20000, 1000000 })
	{
		FAnalyticsProviderVQEventCache Cache(MaximumPayloadSize, -1);
		std::atomic<int32> Returned[Threads];
		for (std::atomic<int32>& Last : Returned)
		{
			Last.store(-1);
		}
		std::atomic<bool> bDone{ false };
		std::vector<TArray<uint8>> Payloads;
		std::thread Owner([&] {
			while (!bDone.load())
			{
				for (TArray<uint8> Payload = Cache.FlushCacheUTF8(); Payload.Num() > 0; Payload = Cache.FlushCacheUTF8())
				{
					Payloads.push_back(std::move(Payload));
				}
			}
		});
		std::vector<std::thread> Recorders;
		for (int32 Thread = 0; Thread < Threads; ++Thread)
		{
			Recorders.emplace_back([&, Thread] {
				for (int32 Seq = 0; Seq < PerThread; ++Seq)
				{
					TArray<FAnalyticsEventAttribute> Clock;
					for (int32 Other = 0; Other < Threads; ++Other)
					{
						Clock.Emplace(FString::Printf(TEXT("T%d"), Other), Returned[Other].load());
					}
					Cache.AddToCache(FString::Printf(TEXT("T%d_%d"), Thread, Seq), Clock);
					Returned[Thread].store(Seq);
				}
			});
		}
		for (std::thread& Recorder : Recorders)
		{
			Recorder.join();
		}
		bDone = true;
		Owner.join();
		for (TArray<uint8> Payload = Cache.FlushCacheUTF8(); Payload.Num() > 0; Payload = Cache.FlushCacheUTF8())
		{
			Payloads.push_back(std::move(Payload));
		}

		std::map<std::string, size_t> Position;
		std::vector<nlohmann::json> Events;
		for (const TArray<uint8>& Payload : Payloads)
		{
			nlohmann::json Parsed = nlohmann::json::parse(std::string(reinterpret_cast<const char*>(Payload.GetData()), size_t(Payload.Num())));
			for (nlohmann::json& Event : Parsed.at("Events"))
			{
				ASSERT_TRUE(Position.emplace(Event.at("EventName").get<std::string>(), Events.size()).second) << "doubled, maximum " << MaximumPayloadSize;
				Events.push_back(std::move(Event));
			}
		}
		ASSERT_EQ(Events.size(), size_t(Threads * PerThread)) << "maximum " << MaximumPayloadSize;
		for (size_t Index = 0; Index < Events.size(); ++Index)
		{
			for (int32 Other = 0; Other < Threads; ++Other)
			{
				const int32 Before = Events[Index].at("T" + std::to_string(Other)).get<int32>();
				if (Before >= 0)
				{
					ASSERT_LT(Position.at("T" + std::to_string(Other) + "_" + std::to_string(Before)), Index)
						<< Events[Index].at("EventName") << ", maximum " << MaximumPayloadSize;
				}
			}
		}
		for (int32 Thread = 0; Thread < Threads; ++Thread)
		{
			for (int32 Seq = 1; Seq < PerThread; ++Seq)
			{
				const std::string Name = "T" + std::to_string(Thread) + "_";
				ASSERT_LT(Position.at(Name + std::to_string(Seq - 1)), Position.at(Name + std::to_string(Seq))) << "maximum " << MaximumPayloadSize;
			}
		}
	}
}

// The slow-or-large warning lists a finished payload's events while a log output records more
// events into the same cache on the same thread (which may finish and queue further payloads):
// the listing stays whole, and every event, the recorded ones too, arrives once.
TEST(EventCacheThreadsTest, ListingSurvivesAnOutputThatRecordsIntoTheCache)
{
	IConsoleVariable* Percentage = IConsoleManager::Get().FindConsoleVariable(TEXT("AnalyticsVQ.PayloadPercentageOfMaxForWarning"));
	ASSERT_NE(Percentage, nullptr);
	const float OldPercentage = Percentage->GetFloat();
	Percentage->Set(TEXT("0"));
	const ELogVerbosity::Type OldVerbosity = LogAnalytics.GetVerbosity();
	LogAnalytics.SetVerbosity(ELogVerbosity::Verbose);
	for (const bool bJournal : { false, true })
	{
		ProcessLogLimit(ELogLimit::SlowOrLargePayload).Reset();
		FAnalyticsProviderVQEventCache Cache(300, 0);
		FNullJournal Journal;
		Cache.SetJournal(bJournal ? &Journal : nullptr);
		int32 Recorded = 0;
		{
			FRecordingDevice Device(Cache);
			for (int32 Index = 0; Index < 40; ++Index)
			{
				Cache.AddToCache(FString::Printf(TEXT("Event%d"), Index));
			}
			Cache.QueueFlush();
			Recorded = Device.Recorded;
		}
		EXPECT_GT(Recorded, 0) << "journal " << bJournal;
		const std::vector<std::string> Names = DrainNames(Cache);
		EXPECT_EQ(Names.size(), size_t(40 + Recorded)) << "journal " << bJournal;
		for (int32 Index = 0; Index < 40; ++Index)
		{
			EXPECT_EQ(std::count(Names.begin(), Names.end(), "Event" + std::to_string(Index)), 1) << Index;
		}
		Cache.SetJournal(nullptr);
	}
	LogAnalytics.SetVerbosity(OldVerbosity);
	Percentage->Set(*FString::Printf(TEXT("%.9g"), OldPercentage));
}

// An event whose invalid fragment is warned about while its own text still waits to go into the
// payload: an output that records another event on the same thread then meanwhile encodes it
// elsewhere, and both arrive whole and once.
TEST(EventCacheThreadsTest, EventRecordedByTheFragmentWarningLeavesTheWarnedEventWhole)
{
	class FWarningRecorder final : public FOutputDevice
	{
	public:
		explicit FWarningRecorder(FAnalyticsProviderVQEventCache& InCache) : Cache(InCache) { HostLog::AddOutputDevice(this); }
		~FWarningRecorder() override { HostLog::RemoveOutputDevice(this); }
		void Serialize(const TCHAR* Message, ELogVerbosity::Type Verbosity, const FString&) override
		{
			if (Verbosity == ELogVerbosity::Warning && FString(Message).Contains(TEXT("invalid JSON fragment")) && Recorded++ == 0)
			{
				Cache.AddToCache(TEXT("Inner"), { FAnalyticsEventAttribute(TEXT("Inside"), TEXT("a value as long as the outer one's")) });
			}
		}
		int32 Recorded = 0;

	private:
		FAnalyticsProviderVQEventCache& Cache;
	};
	for (const bool bJournal : { false, true })
	{
		ProcessLogLimit(ELogLimit::InvalidJsonFragment).Reset();
		FAnalyticsProviderVQEventCache Cache(100000, 0);
		FNullJournal Journal;
		Cache.SetJournal(bJournal ? &Journal : nullptr);
		{
			FWarningRecorder Device(Cache);
			Cache.AddToCache(TEXT("Outer"), { FAnalyticsEventAttribute::MakeJsonFragment(TEXT("Bad"), TEXT("{not json")) });
			ASSERT_EQ(Device.Recorded, 1) << "journal " << bJournal;
		}
		const TArray<uint8> Payload = Cache.FlushCacheUTF8();
		const auto Parsed = nlohmann::json::parse(std::string(reinterpret_cast<const char*>(Payload.GetData()), size_t(Payload.Num())), nullptr, false);
		ASSERT_FALSE(Parsed.is_discarded()) << "journal " << bJournal;
		std::map<std::string, nlohmann::json> ByName;
		for (const nlohmann::json& Event : Parsed.at("Events"))
		{
			ByName[Event.at("EventName").get<std::string>()] = Event;
		}
		ASSERT_EQ(ByName.size(), 2u) << Parsed.dump();
		EXPECT_EQ(ByName["Outer"].value("Bad", ""), "{not json") << Parsed.dump();
		EXPECT_EQ(ByName["Inner"].value("Inside", ""), "a value as long as the outer one's") << Parsed.dump();
		Cache.SetJournal(nullptr);
	}
}

// Recording threads come and go, and caches too: events of threads that ended before the
// payload was taken arrive, and a thread that recorded into a cache now gone records into the
// next one without a trace of the old one.
TEST(EventCacheThreadsTest, LanesOutliveTheirThreadsAndNeverTheirCache)
{
	{
		FAnalyticsProviderVQEventCache Cache(100000, 0);
		for (int32 Round = 0; Round < 3; ++Round)
		{
			std::vector<std::thread> Passing;
			for (int32 Thread = 0; Thread < 20; ++Thread)
			{
				Passing.emplace_back([&Cache, Round, Thread] { Cache.AddToCache(FString::Printf(TEXT("R%dT%d"), Round, Thread)); });
			}
			for (std::thread& Thread : Passing)
			{
				Thread.join();
			}
			EXPECT_EQ(DrainNames(Cache).size(), 20u) << Round;
		}
	}

	std::atomic<int32> Step{ 0 };
	auto Cache = std::make_unique<FAnalyticsProviderVQEventCache>(100000, 0);
	std::thread Recorder([&] {
		for (int32 Mine = 0; Mine < 6; Mine += 2)
		{
			Cache->AddToCache(FString::Printf(TEXT("Step%d"), Mine));
			Step.store(Mine + 1);
			while (Step.load() != Mine + 2)
			{
				std::this_thread::yield();
			}
		}
	});
	for (int32 Mine = 1; Mine < 6; Mine += 2)
	{
		while (Step.load() != Mine)
		{
			std::this_thread::yield();
		}
		EXPECT_EQ(DrainNames(*Cache), std::vector<std::string>{ "Step" + std::to_string(Mine - 1) });
		auto Next = std::make_unique<FAnalyticsProviderVQEventCache>(100000, 0);
		Cache = std::move(Next);
		Step.store(Mine + 1);
	}
	Recorder.join();
	EXPECT_TRUE(DrainNames(*Cache).empty());
}
