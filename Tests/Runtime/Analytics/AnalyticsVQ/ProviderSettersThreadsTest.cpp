// Recording threads against the ticker thread's setters: every setter of the provider runs in a
// loop while other threads record, with the collector protocol (caching on and off) and with the
// legacy protocol, and with every completion logging the key. Under the tsan preset a torn read of
// the server, filter, callbacks, headers or identity is a reported race; in every build each event
// reaches one of the two collectors exactly once, under an identity that some moment between two
// setters really had.
#include "ProviderTestSupport.h"

#include "CommandLine.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

namespace
{
	constexpr int32 NumThreads = 4;
	constexpr int32 EventsPerThread = 150;
	constexpr int32 MinRounds = 20;

	// Round of a value the setters gave as Prefix + round; -1 for the value from before round 0.
	int32 RoundOf(const std::string& Value, const std::string& Prefix)
	{
		if (Value.empty() || Value.compare(0, Prefix.size(), Prefix) != 0)
		{
			return -1;
		}
		return std::stoi(Value.substr(Prefix.size()));
	}

	// Round i sets the user, then the session, the key, the version and the header to i: a request
	// made at any moment sees them in that order, at most one round apart. Empty sessions come from
	// StartSession, which ends the one before.
	void ExpectWholeIdentity(const FCapturedRequest& Request, bool bWithHeader)
	{
		std::vector<int32> Rounds = { RoundOf(Request.Param("UserID"), "User") };
		if (!Request.Param("SessionID").empty())
		{
			Rounds.push_back(RoundOf(Request.Param("SessionID"), "Session"));
		}
		Rounds.push_back(RoundOf(Request.Param("AppID"), "Key"));
		Rounds.push_back(RoundOf(Request.Param("AppVersion"), "2."));
		if (bWithHeader)
		{
			Rounds.push_back(RoundOf(Request.Header("X-Round"), ""));
		}
		EXPECT_TRUE(std::is_sorted(Rounds.rbegin(), Rounds.rend()) && Rounds.front() - Rounds.back() <= 1) << Request.Target;
	}

	// Each round calls every setter once; the servers, the filter and the headers alternate.
	void ChangeEverything(FAnalyticsProviderVQ& Provider, int32 Round, const FLoopbackServer& First, const FLoopbackServer& Second)
	{
		Provider.SetUserId(FString::Printf(TEXT("User%d"), Round));
		if (Round % 8 == 7)
		{
			Provider.StartSession(FString::Printf(TEXT("Session%d"), Round), {});
		}
		else
		{
			Provider.SetSessionID(FString::Printf(TEXT("Session%d"), Round));
		}
		Provider.SetAppID(FString::Printf(TEXT("Key%d"), Round));
		Provider.SetAppVersion(FString::Printf(TEXT("2.%d"), Round));
		Provider.SetHeader(TEXT("X-Round"), FString::Printf(TEXT("%d"), Round));
		Provider.SetHeader(TEXT("X-Odd"), Round % 2 ? TEXT("1") : TEXT(""));
		Provider.SetAPIServers(Round % 2 ? Second.BaseUrlText() : First.BaseUrlText(), Round % 2 ? TArray<FString>() : TArray<FString>{ TEXT("127.0.0.1") });
		Provider.SetShouldRecordEventFunc([Round](const IAnalyticsProviderVQ&, const FString& Name) { return Round >= 0 && Name != TEXT("Never"); });
		Provider.AddEventRecordedCallback([](const FString&, const TArray<FAnalyticsEventAttribute>&, bool) {});
	}

	// How many times each recording thread's event arrived, from payloads or one per legacy GET.
	void CountArrivals(const FLoopbackServer& Collector, bool bLegacy, std::map<std::string, int32>& Arrivals)
	{
		for (const FCapturedRequest& Request : Collector.Requests())
		{
			ExpectWholeIdentity(Request, bLegacy);
			for (const std::string& Name : bLegacy ? FNames{ Request.Param("EventName") } : EventNames(Request))
			{
				if (Name[0] == 'T')
				{
					++Arrivals[Name];
				}
			}
		}
	}
}

TEST_F(FProviderTest, SettersOnTheTickerThreadWhileOtherThreadsRecord)
{
	struct { const char* Name; bool bLegacy; const TCHAR* CommandLine; } Cases[] = {
		{ "collector protocol", false, TEXT("") },
		{ "collector protocol, no caching", false, TEXT("-ANALYTICSDISABLECACHING") },
		{ "legacy protocol", true, TEXT("") },
	};
	HostLog::SetStandardErrorEnabled(false);
	for (const auto& Case : Cases)
	{
		SCOPED_TRACE(Case.Name);
		FCommandLine::Set(Case.CommandLine);
		// Completions then log the key, which SetAppID changes meanwhile.
		LogAnalytics.SetVerbosity(ELogVerbosity::VeryVerbose);
		FLogCapture Log;
		FTestCollector First;
		FTestCollector Second;
		FAnalyticsVQ::Config Config = MakeConfig(First.BaseUrlText());
		Config.UseLegacyProtocol = Case.bLegacy;
		TSharedPtr<FAnalyticsProviderVQ> Provider = MakeProvider(Config);
		std::atomic<int32> Seen{ 0 };
		Provider->AddEventRecordedCallback([&Seen](const FString& Name, const TArray<FAnalyticsEventAttribute>&, bool) {
			Seen.fetch_add(Name.StartsWith(TEXT("T")) ? 1 : 0);
		});

		std::atomic<int32> Running{ NumThreads };
		std::vector<std::thread> Threads;
		for (int32 Thread = 0; Thread < NumThreads; ++Thread)
		{
			Threads.emplace_back([&Provider, &Running, Thread] {
				for (int32 Index = 0; Index < EventsPerThread; ++Index)
				{
					Provider->RecordEvent(FString::Printf(TEXT("T%d-%d"), Thread, Index), { FAnalyticsEventAttribute(TEXT("Index"), Index) });
				}
				Running.fetch_sub(1);
			});
		}
		for (int32 Round = 0; Round < MinRounds || Running.load() > 0; ++Round)
		{
			ChangeEverything(*Provider, Round, First, Second);
			Frame();
		}
		for (std::thread& Thread : Threads)
		{
			Thread.join();
		}
		// Returns once nothing is in flight: the bound is only for a slow sanitizer build.
		Provider->BlockUntilFlushed(30.0f);

		std::map<std::string, int32> Arrivals;
		CountArrivals(First, Case.bLegacy, Arrivals);
		CountArrivals(Second, Case.bLegacy, Arrivals);
		EXPECT_EQ(Arrivals.size(), size_t(NumThreads * EventsPerThread));
		EXPECT_TRUE(std::all_of(Arrivals.begin(), Arrivals.end(), [](const auto& Entry) { return Entry.second == 1; }));
		EXPECT_EQ(Seen.load(), NumThreads * EventsPerThread);
		EXPECT_GT(Log.Count(TEXT("VQ response for")), 0);
	}
	HostLog::SetStandardErrorEnabled(true);
}
