// What the reliability tests share: a fixture that owns the host test clock, keeps the "HTTP"
// module loaded and drives frames of the core ticker; providers made by the module's factory;
// development collectors that the fixture stops after the HTTP module (so no kept-alive
// connection holds their stop); console variables set for a scope; and the arrival count of
// numbered events read back from a collector's store.
//
// Threads: everything here runs on the test's thread, which is also the core ticker's.
#pragma once

#include "AnalyticsVQ.h"
#include "CollectorServer.h"
#include "ConsoleManager.h"
#include "IAnalyticsProviderVQ.h"
#include "TempDir.h"
#include "TestClock.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using FProviderPtr = TSharedPtr<IAnalyticsProviderVQ, ESPMode::ThreadSafe>;

// Sets a console variable for the life of the object, then puts the old value back.
class FScopedConsoleValue
{
public:
	FScopedConsoleValue(const TCHAR* Name, const TCHAR* Value);
	~FScopedConsoleValue();
	FScopedConsoleValue(const FScopedConsoleValue&) = delete;
	FScopedConsoleValue& operator=(const FScopedConsoleValue&) = delete;

private:
	IConsoleVariable* Variable = nullptr;
	FString Previous;
};

// Sets a log category's verbosity for the life of the object, then puts the old one back.
class FScopedLogVerbosity
{
public:
	FScopedLogVerbosity(FLogCategoryBase& InCategory, ELogVerbosity::Type Verbosity)
		: Category(InCategory), Previous(InCategory.GetVerbosity()) { Category.SetVerbosity(Verbosity); }
	~FScopedLogVerbosity() { Category.SetVerbosity(Previous); }
	FScopedLogVerbosity(const FScopedLogVerbosity&) = delete;
	FScopedLogVerbosity& operator=(const FScopedLogVerbosity&) = delete;

private:
	FLogCategoryBase& Category;
	ELogVerbosity::Type Previous;
};

// How often each number 0..Expected-1 arrived, and what arrived that is not such a number.
struct FArrivalCount
{
	int64 Expected = 0;
	int64 Once = 0;
	int64 Missing = 0;
	int64 Duplicates = 0;
	int64 Foreign = 0;
};

// Counts the events named EventName in Stores by their integer attribute Attribute.
FArrivalCount CountArrivals(const std::vector<const FCollectorStore*>& Stores, const std::string& EventName,
	const std::string& Attribute, int64 Expected);

// The counts as one line, for failure messages and the figures a test prints.
std::ostream& operator<<(std::ostream& Out, const FArrivalCount& Count);

class FReliabilityTest : public ::testing::Test
{
protected:
	void SetUp() override;
	void TearDown() override;

	// A collector-protocol configuration for Server with the key "ReliabilityKey".
	static FAnalyticsVQ::Config MakeConfig(const FString& Server);
	// A provider from the module's factory, as host code gets one.
	static FProviderPtr MakeProvider(const FAnalyticsVQ::Config& Config);
	// "127.0.0.1:PORT", the form of an alternative server.
	static FString Domain(int32 Port);

	// A running collector that lives until the fixture's TearDown (fails the test if it cannot start).
	FCollectorServer& StartCollector(const FCollectorSettings& Settings = FCollectorSettings());
	static FString BaseUrl(const FCollectorServer& Collector);

	// One frame of the host loop: the test clock moves by StepSeconds, the frame counter moves on
	// and the core ticker runs once.
	void Frame(double StepSeconds = 1.0);
	// Frames until Collector holds Count events; the wait between frames is for the HTTP thread
	// and the collector, not for a schedule. False when MaxFrames passed first.
	bool FrameUntilStored(const FCollectorServer& Collector, int64 Count, int32 MaxFrames = 400);
	// Stops and starts "HTTP", for the settings it reads only when it starts.
	static void RestartHttp();

	std::unique_ptr<FHostTestClock> Clock;

private:
	std::unique_ptr<FTempDir> SpoolRoot;
	std::vector<std::unique_ptr<FCollectorServer>> Collectors;
};
