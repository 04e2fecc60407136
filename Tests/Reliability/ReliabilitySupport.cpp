/*
 * Surrounds each test with a fresh environment and later measures what reached the collectors.
 * Between SetUp and TearDown, time moves through Frame, which advances the clock, the frame
 * counter and the core ticker together. FrameUntilStored repeats such frames until a collector
 * holds enough events, and CountArrivals then sorts the stored events by their number.
 */
#include "ReliabilitySupport.h"

#include "CommandLine.h"
#include "ConfigCache.h"
#include "HttpModule.h"
#include "ModuleManager.h"
#include "Ticker.h"

#include <chrono>
#include <ostream>

FScopedConsoleValue::FScopedConsoleValue(const TCHAR* Name, const TCHAR* Value)
	: Variable(IConsoleManager::Get().FindConsoleVariable(Name))
{
	if (!Variable)
	{
		ADD_FAILURE() << "no console variable " << FString(Name).ToUTF8();
		return;
	}
	// The old value must be read before Set replaces it, because the destructor restores from this
	// copy.
	Previous = Variable->GetString();
	Variable->Set(Value);
}

FScopedConsoleValue::~FScopedConsoleValue()
{
	if (Variable)
	{
		Variable->Set(*Previous);
	}
}

FArrivalCount CountArrivals(const std::vector<const FCollectorStore*>& Stores, const std::string& EventName,
	const std::string& Attribute, int64 Expected)
{
	FArrivalCount Count;
	Count.Expected = Expected;
	// One tally per number, shared by all stores, so a number found in two stores counts as a
	// duplicate. Expected must not be negative, as the cast would make it huge.
	std::vector<uint8> Seen(size_t(Expected), 0);
	for (const FCollectorStore* Store : Stores)
	{
		std::vector<FStoredEvent> Events;
		std::string Error;
		if (!Store->ReadEvents(Events, Error))
		{
			ADD_FAILURE() << "cannot read the collector's store: " << Error;
			continue;
		}
		for (const FStoredEvent& Event : Events)
		{
			// An event of another name yields null and counts as foreign. The type and range
			// checks come before the value is used as an index.
			const nlohmann::json* Value = Event.Event.Name == EventName ? Event.FindAttribute(Attribute) : nullptr;
			if (!Value || !Value->is_number_integer() || Value->get<int64>() < 0 || Value->get<int64>() >= Expected)
			{
				++Count.Foreign;
				continue;
			}
			uint8& Times = Seen[size_t(Value->get<int64>())];
			// Stops at 255, since wrapping to 0 would report a number as missing.
			Times = uint8(Times < 255 ? Times + 1 : Times);
		}
	}
	// Each number lands in exactly one group. With Expected 3 and arrivals 0, 0, 2, 7, the result
	// is one once, one missing, one duplicate and one foreign.
	for (const uint8 Times : Seen)
	{
		Count.Once += Times == 1 ? 1 : 0;
		Count.Missing += Times == 0 ? 1 : 0;
		Count.Duplicates += Times > 1 ? 1 : 0;
	}
	return Count;
}

std::ostream& operator<<(std::ostream& Out, const FArrivalCount& Count)
{
	return Out << Count.Expected << " sent: " << Count.Once << " arrived once, " << Count.Missing << " missing, "
			   << Count.Duplicates << " more than once, " << Count.Foreign << " unexpected events";
}

void FReliabilityTest::SetUp()
{
	FCommandLine::Set(TEXT(""));
	FModuleManager::Get().LoadModule(TEXT("HTTP"));
	Clock = std::make_unique<FHostTestClock>(1000.0);
	// Every test starts on a frame that no earlier flush used.
	GFrameCounter += 10;
	// And with a spool of its own, also when several tests run in one process.
	SpoolRoot = std::make_unique<FTempDir>();
	GConfig->SetString(TEXT("AnalyticsVQ.Delivery"), TEXT("SpoolDirectory"), *SpoolRoot->Path(), GEngineIni);
}

void FReliabilityTest::TearDown()
{
	// Stopping "HTTP" first closes its kept-alive connections, so no collector waits on one.
	FModuleManager::Get().UnloadModule(TEXT("HTTP"));
	Collectors.clear();
	Clock.reset();
	GConfig->ClearAll();
	SpoolRoot.reset();
}

FAnalyticsVQ::Config FReliabilityTest::MakeConfig(const FString& Server)
{
	FAnalyticsVQ::Config Config;
	Config.APIKeyVQ = TEXT("ReliabilityKey");
	Config.APIServerVQ = Server;
	Config.AppVersionVQ = TEXT("1.0");
	return Config;
}

FProviderPtr FReliabilityTest::MakeProvider(const FAnalyticsVQ::Config& Config)
{
	static const FAnalyticsVQ Factory;
	FProviderPtr Provider = Factory.CreateAnalyticsProvider(Config);
	EXPECT_TRUE(Provider.IsValid());
	return Provider;
}

FString FReliabilityTest::Domain(int32 Port)
{
	return FString::Printf(TEXT("127.0.0.1:%d"), Port);
}

FCollectorServer& FReliabilityTest::StartCollector(const FCollectorSettings& Settings)
{
	// Held by pointer, so references returned earlier stay valid when the vector grows.
	Collectors.push_back(std::make_unique<FCollectorServer>(Settings));
	std::string Error;
	EXPECT_TRUE(Collectors.back()->Start(Error)) << Error;
	return *Collectors.back();
}

FString FReliabilityTest::BaseUrl(const FCollectorServer& Collector)
{
	return FString::FromUTF8(Collector.GetBaseUrl().c_str());
}

void FReliabilityTest::Frame(double StepSeconds)
{
	// Time and frame number move first, so ticker callbacks see the new frame.
	Clock->Advance(StepSeconds);
	++GFrameCounter;
	FTSTicker::GetCoreTicker().Tick(float(StepSeconds));
}

bool FReliabilityTest::FrameUntilStored(const FCollectorServer& Collector, int64 Count, int32 MaxFrames)
{
	for (int32 Index = 0; Index < MaxFrames; ++Index)
	{
		Frame();
		// Waits up to 50 ms of real time per frame, so 400 frames wait about 20 s at most.
		if (Collector.WaitForEvents(Count, std::chrono::milliseconds(50)))
		{
			return true;
		}
	}
	return false;
}

void FReliabilityTest::RestartHttp()
{
	FModuleManager::Get().UnloadModule(TEXT("HTTP"));
	FModuleManager::Get().LoadModule(TEXT("HTTP"));
}
