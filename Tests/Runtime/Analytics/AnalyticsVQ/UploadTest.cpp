// The upload: when Tick lets a payload leave (the interval, queued payloads, one flush per frame
// in the process), and what the collector and legacy requests carry, checked on a real server on
// 127.0.0.1. The VeryVerbose "AnalyticsVQ URL:" line is written by the flush itself, on the
// test's thread, so counting it shows exactly which tick flushed.
#include "ProviderTestSupport.h"

#include "ChildProcess.h"
#include "ConsoleManager.h"
#include "TempDir.h"

#include <nlohmann/json.hpp>

namespace
{
	// Matches collector flushes only: legacy requests log a URL that begins with "SendEvent.1", so
	// they never add to a count of this line.
	const TCHAR* const FlushLine = TEXT("AnalyticsVQ URL:datavane/api/v1/public/data?");
	const TCHAR* const DeferLine = TEXT("Tried to flush, but another analytics provider has already flushed this frame. Deferring until next frame.");

	IConsoleVariable& PreventMultipleFlushes()
	{
		IConsoleVariable* Variable = IConsoleManager::Get().FindConsoleVariable(TEXT("AnalyticsVQ.PreventMultipleFlushesInOneFrame"));
		EXPECT_NE(Variable, nullptr);
		return *Variable;
	}

	// Restores the console variable at the end of a test.
	struct FPreventMultipleFlushesGuard
	{
		// Sets a fixed 1 instead of the value found at the start. As a destructor it also runs
		// when a failed ASSERT leaves the test early, so later tests in the process still find the
		// gate on.
		~FPreventMultipleFlushesGuard() { PreventMultipleFlushes().Set(TEXT("1")); }
	};

}

// The fixture keeps a real server and a log capture for each test. Flushes are counted from the
// log at once, on the test's thread, while arrivals at the server lag behind and have to be waited
// for.
class FUploadTest : public FProviderTest
{
protected:
	void SetUp() override
	{
		FProviderTest::SetUp();
		// The URL line is VeryVerbose; at a lower verbosity it would not be written and every
		// flush count would be 0.
		LogAnalytics.SetVerbosity(ELogVerbosity::VeryVerbose);
	}

	// The event names of each flushed payload, in flush order, read from the flush log lines.
	FNames FlushedPayloads() const
	{
		FNames Result;
		for (const FCapturedLogLine& Line : Log.Lines())
		{
			// The JSON starts after the 8 characters of "Payload:". A line that has the URL but no
			// such marker is skipped.
			const int32 At = Line.Message.Find(TEXT("Payload:"));
			if (Line.Message.Contains(FlushLine) && At != INDEX_NONE)
			{
				std::string Names;
				for (const std::string& Name : EventNames(Line.Message.Mid(At + 8).ToUTF8()))
				{
					// Each payload becomes one entry, its event names joined by commas: a payload
					// with A and B gives "A,B", while two payloads give "A" and "B". A comparison
					// therefore also checks how events were grouped.
					Names += (Names.empty() ? "" : ",") + Name;
				}
				Result.push_back(Names);
			}
		}
		return Result;
	}

	// Sets the test clock, runs one frame and returns how many flushes it made.
	int32 FrameAt(double Seconds)
	{
		// The clock has to be set before the frame, because the tick inside it decides by this
		// time whether a flush is due. Taking the difference of two counts leaves earlier flushes
		// out.
		Clock->SetSeconds(Seconds);
		const int32 Before = Log.Count(FlushLine);
		Frame();
		return Log.Count(FlushLine) - Before;
	}

	// Fixture members outlive the local variables of a test body, so a provider that still sends
	// while it is destroyed finds both the server and the log in place.
	FTestCollector Collector;
	FLogCapture Log;
};

TEST_F(FUploadTest, ConsoleVariablesAreRegisteredWithTheirTexts)
{
	struct
	{
		const TCHAR* Name;
		const TCHAR* Help;
		uint32 Flags;
	} Cases[] = {
		{ TEXT("AnalyticsVQ.PreventMultipleFlushesInOneFrame"), TEXT("When true, prevents more than one AnalyticsProviderVQ instance from flushing in the same frame, allowing the flush and HTTP cost to be amortized."), 0 },
		{ TEXT("AnalyticsVQ.UserAgentCommentsEnabled"), TEXT("Whether comments are supported in the analytics user agent string"), 0x2000 },
	};
	for (const auto& Case : Cases)
	{
		IConsoleVariable* Variable = IConsoleManager::Get().FindConsoleVariable(Case.Name);
		ASSERT_NE(Variable, nullptr);
		// Both variables are expected to be on. This holds after the tests that switch the flush
		// gate off only because their guard puts it back to 1.
		EXPECT_TRUE(Variable->GetBool());
		EXPECT_TRUE(Variable->GetHelp().Equals(Case.Help, ESearchCase::CaseSensitive));
		EXPECT_EQ(Variable->GetFlags(), Case.Flags);
	}
}

TEST_F(FUploadTest, TimedFlushesFollowTheIntervalAndSkipMissedOnes)
{
	TSharedPtr<FAnalyticsProviderVQ> Provider = MakeProvider(MakeConfig(Collector.BaseUrlText()));
	Provider->RecordEvent(TEXT("E1"), {});
	// The first flush is due at 1060. One tick falls a tenth of a second short and the next lands
	// exactly on it, so the due time itself must already count as due.
	EXPECT_EQ(FrameAt(1059.9), 0);
	EXPECT_EQ(FrameAt(1060.0), 1);
	// Due again at 1120, but only a tick at 1185 comes: one flush, and the next is due at 1240.
	Provider->RecordEvent(TEXT("E2"), {});
	EXPECT_EQ(FrameAt(1185.0), 1);
	Provider->RecordEvent(TEXT("E3"), {});
	// The schedule keeps to its 60-second grid. Counting from the late tick would give 1185 + 60 =
	// 1245, and the flush expected at 1240 would not come.
	EXPECT_EQ(FrameAt(1239.9), 0);
	EXPECT_EQ(FrameAt(1240.0), 1);
	// Nothing cached at 1300: no request, and the schedule stays due.
	EXPECT_EQ(FrameAt(1300.0), 0);
	// Had the empty tick at 1300 moved the schedule on to 1360, this event would wait for almost a
	// minute; instead it leaves half a second later.
	Provider->RecordEvent(TEXT("E4"), {});
	EXPECT_EQ(FrameAt(1300.5), 1);

	ASSERT_TRUE(Collector.WaitForRequests(4));
	// Each event went out in a payload of its own, in the order recorded, so the late and the
	// empty tick neither lost nor merged one.
	EXPECT_EQ(FlushedPayloads(), FNames({ "E1", "E2", "E3", "E4" }));
}

TEST_F(FUploadTest, AnIntervalOfZeroFlushesEveryTickThatHasEvents)
{
	FAnalyticsVQ::Config Config = MakeConfig(Collector.BaseUrlText());
	Config.FlushIntervalSeconds = 0.0f;
	TSharedPtr<FAnalyticsProviderVQ> Provider = MakeProvider(Config);
	Provider->RecordEvent(TEXT("E1"), {});
	// Three frames run at the same time, 1000. The first and third flush because an event is
	// cached, the second does not because the cache is empty, so with a zero interval the clock
	// need not move between flushes.
	EXPECT_EQ(FrameAt(1000.0), 1);
	EXPECT_EQ(FrameAt(1000.0), 0);
	Provider->RecordEvent(TEXT("E2"), {});
	EXPECT_EQ(FrameAt(1000.0), 1);
	Provider->RecordEvent(TEXT("E3"), {});
	EXPECT_EQ(FrameAt(5000.0), 1);
	EXPECT_TRUE(Collector.WaitForRequests(3));
}

TEST_F(FUploadTest, AQueuedPayloadLeavesOnTheNextTickWithoutMovingTheSchedule)
{
	FAnalyticsVQ::Config Config = MakeConfig(Collector.BaseUrlText());
	// In its sent form each padded event takes 120 bytes and the wrapper {"Events":[]} another 13.
	// One event makes 133 and fits in 150; two and their comma make 254, so they cannot share a
	// payload.
	Config.MaximumPayloadSize = 150;
	TSharedPtr<FAnalyticsProviderVQ> Provider = MakeProvider(Config);
	const FAnalyticsEventAttribute Pad(TEXT("Pad"), FString(std::u16string(60, u'x')));
	Provider->RecordEvent(TEXT("Event1"), { Pad });
	Provider->RecordEvent(TEXT("Event2"), { Pad });

	// The payload queued with Event1 leaves at 1001. Event2 is cached but not queued, so it stays
	// at 1002 and goes at the regular time, 1060. If the early send had restarted the interval, it
	// would be due only at 1061.
	EXPECT_EQ(FrameAt(1001.0), 1);
	EXPECT_EQ(FrameAt(1002.0), 0);
	EXPECT_EQ(FrameAt(1060.0), 1);
	EXPECT_EQ(FlushedPayloads(), FNames({ "Event1", "Event2" }));
	EXPECT_TRUE(Collector.WaitForRequests(2));
}

TEST_F(FUploadTest, OneProviderFlushesPerFrameUnlessTheConsoleVariableAllowsMore)
{
	FPreventMultipleFlushesGuard Restore;
	for (const bool bPrevent : { true, false })
	{
		PreventMultipleFlushes().Set(bPrevent ? TEXT("1") : TEXT("0"));
		FAnalyticsVQ::Config ConfigA = MakeConfig(Collector.BaseUrlText());
		ConfigA.APIKeyVQ = TEXT("KeyA");
		FAnalyticsVQ::Config ConfigB = MakeConfig(Collector.BaseUrlText());
		ConfigB.APIKeyVQ = TEXT("KeyB");
		// The previous pass left the clock at 1060. Going back to 1000 before the providers are
		// made gives both their first due time at 1060 in each pass.
		Clock->SetSeconds(1000.0);
		TSharedPtr<FAnalyticsProviderVQ> A = MakeProvider(ConfigA);
		TSharedPtr<FAnalyticsProviderVQ> B = MakeProvider(ConfigB);
		A->RecordEvent(TEXT("FromA"), {});
		B->RecordEvent(TEXT("FromB"), {});
		Log.Clear();
		// Both providers are due in this frame. With the gate on one flushes and the other logs
		// that it defers; with it off both flush and nothing is deferred.
		EXPECT_EQ(FrameAt(1060.0), bPrevent ? 1 : 2);
		EXPECT_EQ(Log.Count(DeferLine), bPrevent ? 1 : 0);
		// The deferred provider is still due, so the next frame sends its event although the clock
		// has not moved. The frame after that finds both caches empty.
		EXPECT_EQ(FrameAt(1060.0), bPrevent ? 1 : 0);
		EXPECT_EQ(FrameAt(1060.0), 0);
		// The collector belongs to the fixture and its count runs on over the passes: two requests
		// after the first, four after the second.
		EXPECT_TRUE(Collector.WaitForRequests(bPrevent ? 2 : 4));
	}
}

TEST_F(FUploadTest, FrameZeroDoesNotFlushWhileTheGateIsOn)
{
	FPreventMultipleFlushesGuard Restore;
	const uint64 SavedFrame = GFrameCounter;
	FAnalyticsVQ::Config Config = MakeConfig(Collector.BaseUrlText());
	Config.FlushIntervalSeconds = 0.0f;
	TSharedPtr<FAnalyticsProviderVQ> Provider = MakeProvider(Config);

	// A fresh process: the last flush frame is 0, and so is the frame counter.
	PreventMultipleFlushes().Set(TEXT("0"));
	// Flushing at frame 0 with the gate off makes 0 the last flush frame, whatever earlier tests
	// left there. The ticker is called directly, so the frame counter stays at the value set here.
	GFrameCounter = 0;
	Provider->RecordEvent(TEXT("Setup"), {});
	FTSTicker::GetCoreTicker().Tick(0.0f);
	PreventMultipleFlushes().Set(TEXT("1"));

	Provider->RecordEvent(TEXT("E1"), {});
	const int32 Before = Log.Count(FlushLine);
	FTSTicker::GetCoreTicker().Tick(0.0f);
	// The current frame equals the last flush frame, so the provider takes this frame as used and
	// defers. Moving the counter to 1 is enough to release the event.
	EXPECT_EQ(Log.Count(FlushLine), Before);
	EXPECT_EQ(Log.Count(DeferLine), 1);
	GFrameCounter = 1;
	FTSTicker::GetCoreTicker().Tick(0.0f);
	EXPECT_EQ(Log.Count(FlushLine), Before + 1);
	// The counter ends up past both 0 and 1, the frames used here, so a later test's frame is not
	// mistaken for one that has already flushed.
	GFrameCounter = SavedFrame + 10;
	EXPECT_TRUE(Collector.WaitForRequests(2));
}

TEST_F(FUploadTest, CollectorRequestCarriesTheEncodedIdentityHeadersAndExactPayload)
{
	// Without a trailing "/" one is inserted; with one, none is added.
	for (const bool bTrailingSlash : { false, true })
	{
		// Both passes use the same collector, so the new request is found at the index equal to
		// the count before it.
		const size_t Already = Collector.RequestCount();
		const FString Server = bTrailingSlash ? Collector.BaseUrlText() : FString::Printf(TEXT("http://127.0.0.1:%d"), Collector.Port());
		TSharedPtr<FAnalyticsProviderVQ> Provider = MakeProvider(MakeConfig(Server));
		Provider->SetSessionID(TEXT("a&b=c d{e}"));
		// Header names are matched without regard to case: the second X-Trace value replaces the
		// first, and an empty value takes X-Gone out again. The Content-Type and User-Agent set
		// here must not reach the server, where the provider's own are expected.
		Provider->SetHeader(TEXT("X-Trace"), TEXT("1"));
		Provider->SetHeader(TEXT("x-trace"), TEXT("2"));
		Provider->SetHeader(TEXT("X-Gone"), TEXT("a"));
		Provider->SetHeader(TEXT("X-GONE"), TEXT(""));
		Provider->SetHeader(TEXT("Content-Type"), TEXT("text/evil"));
		Provider->SetHeader(TEXT("User-Agent"), TEXT("evil"));
		Provider->SetDefaultEventAttributes({ FAnalyticsEventAttribute(TEXT("Mode"), TEXT("test")) });
		Provider->RecordEvent(TEXT("LevelStart"), { FAnalyticsEventAttribute(TEXT("Level"), TEXT("forest \"A\"")), FAnalyticsEventAttribute(TEXT("Hard"), true) });
		// The offsets give each event's age at the flush: 2.625 + 0.125 = 2.750 seconds for the
		// first and 0.125 for the second. Both steps are exact binary fractions, so no rounding
		// shows in the text.
		Clock->Advance(2.625);
		Provider->RecordEvent(TEXT("LevelEnd"), {});
		Clock->Advance(0.125);
		// The expected log line is the same in both passes; without clearing, the line of the
		// first pass would satisfy the check in the second.
		Log.Clear();
		Provider->FlushEvents();

		// The field order is part of the check: name, offset, default attributes, then the event's
		// own. The boolean is written without quotes and the quotes inside the text are escaped.
		const std::string Body = R"({"Events":[{"EventName":"LevelStart","DateOffset":"+00:00:02.750","Mode":"test","Level":"forest \"A\"","Hard":true},{"EventName":"LevelEnd","DateOffset":"+00:00:00.125","Mode":"test"}]})";
		EXPECT_TRUE(Log.Contains(FString(TEXT("[TestKey] AnalyticsVQ URL:datavane/api/v1/public/data?SessionID=a&b=c d{e}&AppID=TestKey&AppVersion=1.0&UserID=&AppEnvironment=datasink-binary&UploadType=vqeventstream. Payload:")) + FString::FromUTF8(Body.c_str()))) << Log.Dump();
		ASSERT_TRUE(Collector.WaitForRequests(Already + 1));
		const FCapturedRequest Request = Collector.Requests()[Already];
		EXPECT_EQ(Request.Method, "POST");
		EXPECT_EQ(Request.Path, "/datavane/api/v1/public/data");
		// The log shows the session id as it was set, the request shows it percent-encoded.
		// Unencoded, the "&" in "a&b=c d{e}" would end the value and start a parameter named b.
		EXPECT_EQ(Request.RawQuery, "SessionID=a%26b%3Dc%20d%7Be%7D&AppID=TestKey&AppVersion=1.0&UserID=&AppEnvironment=datasink-binary&UploadType=vqeventstream");
		// 11 bytes open the list, the events take 104 and 67 with a comma between them, and 2
		// bytes close it: 185.
		EXPECT_EQ(Request.Body.size(), 185u);
		EXPECT_EQ(Request.Body, Body);
		EXPECT_EQ(nlohmann::json::parse(Request.Body).at("Events").at(0).at("Level"), "forest \"A\"");

		FDefaultUserAgentBuilder Builder = FGenericPlatformHttp::GetDefaultUserAgentBuilder();
		Builder.SetProjectName(TEXT("PROJECTNAME"));
		EXPECT_EQ(Request.Header("User-Agent"), Builder.BuildUserAgentString({}, {}).ToUTF8());
		EXPECT_EQ(Request.Header("Content-Type"), "application/json; charset=utf-8");
		EXPECT_EQ(Request.Header("X-Trace"), "2");
		EXPECT_EQ(Request.Header("X-Gone"), "");
	}
}

TEST_F(FUploadTest, LegacyProtocolSendsEachEventAsOneGet)
{
	FAnalyticsVQ::Config Config = MakeConfig(Collector.BaseUrlText());
	Config.UseLegacyProtocol = true;
	TSharedPtr<FAnalyticsProviderVQ> Provider = MakeProvider(Config);
	Provider->SetSessionID(TEXT("S 1"));
	Provider->SetHeader(TEXT("X-Trace"), TEXT("7"));
	Provider->SetDefaultEventAttributes({ FAnalyticsEventAttribute(TEXT("Mode"), TEXT("test")) });
	// Starting at -1 tells a callback that never ran apart from one that ran before anything was
	// sent, which leaves 0.
	int32 SentBeforeCallback = -1;
	Provider->AddEventRecordedCallback([this, &SentBeforeCallback](const FString&, const TArray<FAnalyticsEventAttribute>&, bool) {
		SentBeforeCallback = Log.Count(TEXT("AnalyticsVQ URL:SendEvent.1"));
	});
	Provider->RecordEvent(TEXT("Kill"), { FAnalyticsEventAttribute(TEXT("Weapon"), TEXT("axe")) });
	EXPECT_EQ(SentBeforeCallback, 0);
	EXPECT_TRUE(Log.Contains(TEXT("[TestKey] AnalyticsVQ URL:SendEvent.1?SessionID=S 1&AppID=TestKey&AppVersion=1.0&UserID=&EventName=Kill&AttributeName0=Mode&AttributeValue0=test&AttributeName1=Weapon&AttributeValue1=axe")));

	// Nothing is cached: neither a flush nor the timer sends anything more.
	Provider->FlushEvents();
	// This count covers collector flushes only; an extra legacy GET would show up in the request
	// count at the end of the test.
	EXPECT_EQ(FrameAt(2000.0), 0);
	ASSERT_TRUE(Collector.WaitForRequests(1));
	const FCapturedRequest Request = Collector.Requests()[0];
	EXPECT_EQ(Request.Method, "GET");
	EXPECT_EQ(Request.Path, "/SendEvent.1");
	// Attributes are numbered from 0 through one sequence, the defaults first and then the event's
	// own, so Mode is 0 and Weapon is 1.
	EXPECT_EQ(Request.RawQuery, "SessionID=S%201&AppID=TestKey&AppVersion=1.0&UserID=&EventName=Kill&AttributeName0=Mode&AttributeValue0=test&AttributeName1=Weapon&AttributeValue1=axe");
	EXPECT_EQ(Request.Header("Content-Type"), "text/plain");
	EXPECT_EQ(Request.Header("X-Trace"), "7");
	EXPECT_EQ(Request.Body, "");
	Provider->BlockUntilFlushed(10.0f);
	EXPECT_EQ(Collector.RequestCount(), 1u);
}

TEST_F(FUploadTest, AnAlternativeServerTakesOverFromADeadPrimary)
{
	// The alternative given in the configuration (both protocols) or later with SetAPIServers,
	// which also raises the retry limit from 0 to 1.
	struct
	{
		bool bLegacy;
		bool bSetLater;
	} Cases[] = { { false, false }, { true, false }, { false, true } };
	for (const auto [bLegacy, bSetLater] : Cases)
	{
		FTestCollector Alternative;
		// Nothing listens on this port, so the first attempt fails and only a retry can reach the
		// alternative. The alternative is given without a scheme or a trailing slash, so the
		// provider has to cope with a bare host and port.
		const FString DeadPrimary = FString::Printf(TEXT("http://127.0.0.1:%d/"), FindClosedPort());
		const TArray<FString> Alternatives = { FString::Printf(TEXT("127.0.0.1:%d"), Alternative.Port()) };
		FAnalyticsVQ::Config Config = MakeConfig(DeadPrimary);
		Config.AltAPIServersVQ = bSetLater ? TArray<FString>() : Alternatives;
		Config.UseLegacyProtocol = bLegacy;
		TSharedPtr<FAnalyticsProviderVQ> Provider = MakeProvider(Config);
		if (bSetLater)
		{
			// The servers must be set before the event is recorded, so that the request is built
			// with the new list.
			Provider->SetAPIServers(DeadPrimary, Alternatives);
		}
		Provider->RecordEvent(TEXT("Kill"), {});
		// Needed for the collector protocol only; the legacy one has already sent the event from
		// RecordEvent.
		Provider->FlushEvents();
		// The retry waits on the platform clock; each frame moves it on and lets the manager start it.
		ASSERT_TRUE(TickUntil(*Clock, Alternative, 1)) << bLegacy;
		const FCapturedRequest Request = Alternative.Requests()[0];
		if (bLegacy)
		{
			EXPECT_EQ(Request.Path, "/SendEvent.1");
			EXPECT_EQ(Request.Param("EventName"), "Kill");
		}
		else
		{
			EXPECT_EQ(Request.Path, "/datavane/api/v1/public/data");
			EXPECT_EQ(EventNames(Request), FNames({ "Kill" }));
		}
	}
}

TEST_F(FUploadTest, RequestsSentDuringDestructionHaveNoCompletionHandler)
{
	FAnalyticsVQ::Config Config = MakeConfig(Collector.BaseUrlText());
	Config.APIKeyVQ = TEXT("Living");
	TSharedPtr<FAnalyticsProviderVQ> Living = MakeProvider(Config);
	Living->RecordEvent(TEXT("Kill"), {});
	Living->FlushEvents();
	// This is the control: it proves that a living provider's completion does get logged, without
	// which the zero count for the dying one would mean nothing.
	ASSERT_TRUE(WaitForLog(Log, TEXT("[Living] VQ response for [")));
	EXPECT_TRUE(Log.Contains(TEXT("UploadType=vqeventstream]. Code: 200. Payload: ok")));

	Config.APIKeyVQ = TEXT("Dying");
	TSharedPtr<FAnalyticsProviderVQ> Dying = MakeProvider(Config);
	Dying->RecordEvent(TEXT("Kill"), {});
	// The event is still cached when the last reference goes, so it is the destructor that sends
	// it. The second request at the collector shows that it was not dropped.
	Dying.Reset();
	ASSERT_TRUE(Collector.WaitForRequests(2));
	// A later request's completion comes after the dying provider's would have.
	Living->RecordEvent(TEXT("After"), {});
	Living->FlushEvents();
	ASSERT_TRUE(WaitForLog(Log, TEXT("[Living] VQ response for ["), 2));
	EXPECT_EQ(Log.Count(TEXT("[Dying] VQ response")), 0);
}

TEST_F(FUploadTest, UserAgentCommentsAreReadOncePerProcess)
{
	FTempDir Dir;
	const FString Ini = Dir.File(TEXT("Engine.ini"));
	{
		std::FILE* File = std::fopen(Ini.ToUTF8().c_str(), "w");
		// DeniedComment is missing from this list although the child adds it to its user agent, so
		// the provider has to filter it out.
		std::fputs("[Analytics]\n+AllowedUserAgentProjectComments=AllowedComment\n+AllowedUserAgentProjectComments=LaterComment\n+AllowedUserAgentPlatformComments=PlatformOk\n", File);
		std::fclose(File);
	}
	for (const bool bEnabled : { true, false })
	{
		FTestCollector Agents;
		FChildProcess Child(TEXT("UploadUserAgentChild"), { Agents.BaseUrlText(), bEnabled ? TEXT("on") : TEXT("off") }, { FString(TEXT("VQ_ENGINE_INI=")) + Ini });
		FString Line;
		// The child prints its line only after it has blocked on its last flush, so both requests
		// should have arrived once the line is read.
		ASSERT_TRUE(Child.ReadLine(Line, 30.0));
		EXPECT_EQ(Child.Wait(), 0);
		ASSERT_EQ(Agents.RequestCount(), 2u);
		for (const FCapturedRequest& Request : Agents.Requests())
		{
			const std::string Agent = Request.Header("User-Agent");
			EXPECT_EQ(Agent.rfind("PROJECTNAME/", 0), 0u) << Agent;
			EXPECT_EQ(Agent.find("AllowedComment") != std::string::npos, bEnabled) << Agent;
			EXPECT_EQ(Agent.find("PlatformOk") != std::string::npos, bEnabled) << Agent;
			// Allowed only by the configuration change after the first flush: never shown.
			EXPECT_EQ(Agent.find("DeniedComment"), std::string::npos) << Agent;
			// Added to the host's User-Agent after the first flush: the second one is rebuilt.
			const bool bSecond = Request.Body.find("Second") != std::string::npos;
			// The child's later configuration no longer allows LaterComment, yet the second
			// request shows it: the set read at first still applies.
			EXPECT_EQ(Agent.find("LaterComment") != std::string::npos, bEnabled && bSecond) << Agent;
		}
	}
}
