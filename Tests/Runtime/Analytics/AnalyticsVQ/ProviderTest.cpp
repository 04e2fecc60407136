// The provider object: construction, sessions, identity changes that flush first, the NULL
// provider, the record filter and callbacks, and the command-line switches. Every payload is
// checked where it lands: on a real collector on 127.0.0.1.
#include "ProviderTestSupport.h"

#include "App.h"
#include "CommandLine.h"

#include <nlohmann/json.hpp>

#include <regex>

namespace
{

	// Requests travel on separate connections, so they may arrive in any order: find the one
	// whose URL parameter Name is Value (an empty request when none is).
	FCapturedRequest RequestWith(const std::vector<FCapturedRequest>& Requests, const std::string& Name, const std::string& Value)
	{
		for (const FCapturedRequest& Request : Requests)
		{
			if (Request.Param(Name) == Value)
			{
				return Request;
			}
		}
		// ADD_FAILURE marks the test failed without leaving it, so the caller goes on with the
		// request built below.
		ADD_FAILURE() << "no request with " << Name << "=" << Value;
		FCapturedRequest Empty;
		// EventNames parses the body and asks for "Events", which would throw on an empty string.
		// With an empty array the caller's comparison fails normally and prints what it expected.
		Empty.Body = R"({"Events":[]})";
		return Empty;
	}
}

// Each row builds a provider and reads its settings back. "%VERSION%" is replaced by the build
// version in that exact case only: "1.2-%VERSION%" becomes "1.2-" plus the build, while
// "1.2-%version%" stays as written. An empty version becomes the whole build version, and the
// legacy protocol leaves the environment and the upload type empty.
TEST_F(FProviderTest, ConstructionFillsDefaultsAndNormalisesTheVersion)
{
	const FString Build = FApp::GetBuildVersion();
	struct
	{
		const TCHAR* CommandLine;
		bool bLegacy;
		const TCHAR* Version;
		// An FString, unlike its neighbours, because several rows compute it from the build
		// version at run time.
		FString ExpectedVersion;
		const TCHAR* ExpectedEnvironment;
		const TCHAR* ExpectedUploadType;
	} Cases[] = {
		{ TEXT(""), false, TEXT(""), Build, TEXT("datasink-binary"), TEXT("vqeventstream") },
		{ TEXT(""), false, TEXT("1.2-%VERSION%"), FString(TEXT("1.2-")) + Build, TEXT("datasink-binary"), TEXT("vqeventstream") },
		{ TEXT(""), false, TEXT("1.2-%version%"), TEXT("1.2-%version%"), TEXT("datasink-binary"), TEXT("vqeventstream") },
		{ TEXT("-ANALYTICSAPPVERSION=9.9,%VERSION% -game"), false, TEXT("1.0"), FString(TEXT("9.9,")) + Build, TEXT("datasink-binary"), TEXT("vqeventstream") },
		{ TEXT(""), true, TEXT("3.0"), TEXT("3.0"), TEXT(""), TEXT("") },
	};
	for (const auto& Case : Cases)
	{
		// Set before the provider is made, and for every row, so the switch of the fourth row does
		// not reach the fifth. That row also shows that the switch wins over the configured "1.0"
		// and that its value runs past the comma up to the space: "9.9," plus the build.
		FCommandLine::Set(Case.CommandLine);
		// A non-empty address keeps this from becoming a NULL provider; no event is recorded here,
		// so nothing needs to listen there.
		FAnalyticsVQ::Config Config = MakeConfig(TEXT("http://127.0.0.1:1/"));
		Config.UseLegacyProtocol = Case.bLegacy;
		Config.AppVersionVQ = Case.Version;
		TSharedPtr<FAnalyticsProviderVQ> Provider = MakeProvider(Config);
		const FAnalyticsVQ::Config& Result = Provider->GetConfig();
		// The case is compared explicitly because a comparison that ignores case could not tell
		// "%version%" from "%VERSION%".
		EXPECT_TRUE(Result.AppVersionVQ.Equals(Case.ExpectedVersion, ESearchCase::CaseSensitive)) << Result.AppVersionVQ.ToUTF8();
		EXPECT_TRUE(Result.AppEnvironment.Equals(Case.ExpectedEnvironment, ESearchCase::CaseSensitive)) << Result.AppEnvironment.ToUTF8();
		EXPECT_TRUE(Result.UploadType.Equals(Case.ExpectedUploadType, ESearchCase::CaseSensitive)) << Result.UploadType.ToUTF8();
	}
}

// The application key and the user ID identify a game and a player: at the default verbosity
// no line of a provider's whole life names either; at Verbose the lines carry them again.
TEST_F(FProviderTest, NoLineNamesTheKeyOrTheUserBelowVerbose)
{
	for (const ELogVerbosity::Type Verbosity : { ELogVerbosity::Log, ELogVerbosity::Verbose })
	{
		SCOPED_TRACE(FString(ELogVerbosity::ToString(Verbosity)).ToUTF8());
		LogAnalytics.SetVerbosity(Verbosity);
		FTestCollector Collector;
		// The capture starts before the provider is made and outlives the inner block, so lines
		// written during construction and destruction are checked too.
		FLogCapture Log;
		{
			// Starting without a server brings out the warning of a NULL provider, one of the
			// lines that may carry the key; the collector is set just afterwards so that the
			// remaining calls really record and send.
			FAnalyticsVQ::Config Config = MakeConfig(TEXT(""));
			Config.APIKeyVQ = TEXT("SecretKey-7");
			TSharedPtr<FAnalyticsProviderVQ> Provider = MakeProvider(Config);
			Provider->SetAPIServers(Collector.BaseUrlText(), {});
			Provider->SetUserId(TEXT("player-42"));
			Provider->StartSession(TEXT("S1"), {});
			Provider->SetSessionID(TEXT("S2"));
			Provider->SetAppVersion(TEXT("2.0"));
			Provider->RecordEvent(TEXT("Kill"), {});
			Provider->EndSession();
			Provider->SetAPIServers(TEXT(""), {});
		}
		const bool bVerbose = Verbosity >= ELogVerbosity::Verbose;
		// Guards the checks below: with an empty log, the absence of the key and the user ID would
		// prove nothing.
		EXPECT_GT(Log.Count(TEXT("LogAnalytics:")), 4) << Log.Dump();
		// One comparison covers both passes: the text must be missing at Log and present at
		// Verbose.
		EXPECT_EQ(Log.Contains(TEXT("SecretKey-7")), bVerbose) << Log.Dump();
		EXPECT_EQ(Log.Contains(TEXT("player-42")), bVerbose) << Log.Dump();
		EXPECT_TRUE(Log.Contains(bVerbose ? TEXT("LogAnalytics: Warning: AnalyticsVQ: APIServerVQ is empty for APIKey (SecretKey-7), creating as a NULL provider!")
										  : TEXT("LogAnalytics: Warning: AnalyticsVQ: APIServerVQ is empty, creating as a NULL provider!"))) << Log.Dump();
	}
}

// The provider goes from NULL to recording and back to NULL, and just the event recorded in the
// middle phase may reach the collector or the callback.
TEST_F(FProviderTest, EmptyServerMakesANullProviderThatRecordsNothing)
{
	FTestCollector Collector;
	LogAnalytics.SetVerbosity(ELogVerbosity::Verbose);
	FLogCapture Log;
	TSharedPtr<FAnalyticsProviderVQ> Provider = MakeProvider(MakeConfig(TEXT("")));
	EXPECT_TRUE(Log.Contains(TEXT("LogAnalytics: Warning: AnalyticsVQ: APIServerVQ is empty for APIKey (TestKey), creating as a NULL provider!")));
	EXPECT_TRUE(Log.Contains(TEXT("LogAnalytics: Display: [TestKey] APIServer = . AppVersion = 1.0")));

	int32 Callbacks = 0;
	Provider->AddEventRecordedCallback([&Callbacks](const FString&, const TArray<FAnalyticsEventAttribute>&, bool) { ++Callbacks; });
	// Starting a session succeeds and keeps its ID even though the "SessionStart" event itself is
	// dropped, as the log lines below confirm.
	EXPECT_TRUE(Provider->StartSession(TEXT("S1"), {}));
	EXPECT_TRUE(Provider->GetSessionID().Equals(TEXT("S1")));
	Provider->RecordEvent(TEXT("Kill"), {});
	Provider->FlushEvents();
	// An ignored event is dropped before the callbacks, so neither "SessionStart" nor "Kill" has
	// been counted.
	EXPECT_EQ(Callbacks, 0);
	EXPECT_TRUE(Log.Contains(TEXT("Ignoring event named 'SessionStart' due to ShouldRecordEvent check")));
	EXPECT_TRUE(Log.Contains(TEXT("Ignoring event named 'Kill' due to ShouldRecordEvent check")));

	// Given a server, it records again; set back to empty, it is a NULL provider again.
	Provider->SetAPIServers(Collector.BaseUrlText(), {});
	Provider->RecordEvent(TEXT("Kill"), {});
	// "Kill" is still cached at this point. The change of server flushes it to the old address
	// first, which is why the collector gets one request although the provider is NULL by the time
	// it is waited for.
	Provider->SetAPIServers(TEXT(""), {});
	EXPECT_TRUE(Log.Contains(TEXT("AnalyticsVQ: APIServerVQ is empty for APIKey (TestKey), converting to a NULL provider!")));
	Provider->RecordEvent(TEXT("Late"), {});
	Provider->BlockUntilFlushed(10.0f);
	ASSERT_EQ(Collector.RequestCount(), 1u);
	EXPECT_EQ(EventNames(Collector.Requests()[0]), FNames({ "Kill" }));
	EXPECT_EQ(Callbacks, 1);
}

// Four events come out of three calls: the second StartSession first records "SessionEnd" for S1
// and flushes, then records "SessionStart" for S2, and EndSession records the last "SessionEnd".
// The collector therefore sees two requests of two events each.
TEST_F(FProviderTest, StartSessionTwiceEndsTheFirstUnderItsOwnID)
{
	FTestCollector Collector;
	TSharedPtr<FAnalyticsProviderVQ> Provider = MakeProvider(MakeConfig(Collector.BaseUrlText()));
	// Holds copies in recording order, which is known here, unlike the order in which the requests
	// arrive.
	std::vector<std::pair<FString, TArray<FAnalyticsEventAttribute>>> Recorded;
	Provider->AddEventRecordedCallback([&Recorded](const FString& Name, const TArray<FAnalyticsEventAttribute>& Attributes, bool bJson) {
		EXPECT_FALSE(bJson);
		Recorded.emplace_back(Name, Attributes);
	});

	Provider->StartSession(TEXT("S1"), { FAnalyticsEventAttribute(TEXT("Platform"), TEXT("Mine")), FAnalyticsEventAttribute(TEXT("Map"), TEXT("forest")) });
	Provider->StartSession(TEXT("S2"), {});
	EXPECT_TRUE(Provider->GetSessionID().Equals(TEXT("S2")));
	Provider->EndSession();
	EXPECT_TRUE(Provider->GetSessionID().IsEmpty());
	Provider->BlockUntilFlushed(10.0f);

	const std::vector<FCapturedRequest> Requests = Collector.Requests();
	ASSERT_EQ(Requests.size(), 2u);
	EXPECT_EQ(EventNames(RequestWith(Requests, "SessionID", "S1")), FNames({ "SessionStart", "SessionEnd" }));
	EXPECT_EQ(EventNames(RequestWith(Requests, "SessionID", "S2")), FNames({ "SessionStart", "SessionEnd" }));

	// The caller's attributes come first and keep their own "Platform"; "Linux" is appended.
	ASSERT_EQ(Recorded.size(), 4u);
	const TArray<FAnalyticsEventAttribute>& First = Recorded[0].second;
	ASSERT_EQ(First.Num(), 3);
	EXPECT_TRUE(First[0].GetValue().Equals(TEXT("Mine")));
	EXPECT_TRUE(First[2].GetName().Equals(TEXT("Platform")) && First[2].GetValue().Equals(TEXT("Linux")));
	// "SessionEnd" does not repeat the attributes given at the start of the session. The third
	// record, the start of S2, was given none, so its single attribute is the appended platform.
	EXPECT_TRUE(Recorded[1].first.Equals(TEXT("SessionEnd")) && Recorded[1].second.IsEmpty());
	EXPECT_EQ(Recorded[2].second.Num(), 1);
}

TEST_F(FProviderTest, StartSessionWithoutAnIDMakesABracedGuid)
{
	// A NULL provider is enough, since the session ID is kept without a server.
	TSharedPtr<FAnalyticsProviderVQ> Provider = MakeProvider(MakeConfig(TEXT("")));
	const std::regex Braced("^\\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\}$");
	// The explicit array type picks the overload that takes attributes alone and so has to make up
	// an ID.
	EXPECT_TRUE(Provider->StartSession(TArray<FAnalyticsEventAttribute>()));
	const std::string First = Provider->GetSessionID().ToUTF8();
	// The first session is still open here; starting another must replace its ID with a new one.
	Provider->StartSession(TArray<FAnalyticsEventAttribute>());
	const std::string Second = Provider->GetSessionID().ToUTF8();
	EXPECT_TRUE(std::regex_match(First, Braced)) << First;
	EXPECT_TRUE(std::regex_match(Second, Braced)) << Second;
	EXPECT_NE(First, Second);
}

// SetSessionID gives events an ID without opening a session, so EndSession has no "SessionEnd" to
// record. It still flushes "Kill" under "Forced" before it clears the ID.
TEST_F(FProviderTest, EndSessionWithoutASessionFlushesAndForgetsTheID)
{
	FTestCollector Collector;
	TSharedPtr<FAnalyticsProviderVQ> Provider = MakeProvider(MakeConfig(Collector.BaseUrlText()));
	EXPECT_TRUE(Provider->SetSessionID(TEXT("Forced")));
	Provider->RecordEvent(TEXT("Kill"), {});
	Provider->EndSession();
	EXPECT_TRUE(Provider->GetSessionID().IsEmpty());
	Provider->BlockUntilFlushed(10.0f);
	const std::vector<FCapturedRequest> Requests = Collector.Requests();
	ASSERT_EQ(Requests.size(), 1u);
	EXPECT_EQ(Requests[0].Param("SessionID"), "Forced");
	EXPECT_EQ(EventNames(Requests[0]), FNames({ "Kill" }));
}

// Each identity change sends what was cached under the old value first; a value that differs
// only in case changes nothing, so the event stays cached and leaves with the next flush.
TEST_F(FProviderTest, IdentityChangesFlushUnderTheOldValue)
{
	struct
	{
		// Names both the URL parameter to look up and the case in failure messages.
		const char* Param;
		TFunction<void(FAnalyticsProviderVQ&, const FString&)> Apply;
		// Null where no log line is checked for the change.
		const TCHAR* LogText;
	} Cases[] = {
		{ "SessionID", [](FAnalyticsProviderVQ& P, const FString& V) { P.SetSessionID(V); }, TEXT("Forcing SessionID") },
		{ "AppID", [](FAnalyticsProviderVQ& P, const FString& V) { P.SetAppID(FString(V)); }, nullptr },
		{ "AppVersion", [](FAnalyticsProviderVQ& P, const FString& V) { P.SetAppVersion(FString(V)); }, TEXT("Updating AppVersion") },
	};
	for (const auto& Case : Cases)
	{
		FTestCollector Collector;
		FAnalyticsVQ::Config Config = MakeConfig(Collector.BaseUrlText());
		// All three identities start as "Old", so the same lookup for "Old" and "New" works
		// whichever of them the case changes.
		Config.APIKeyVQ = TEXT("Old");
		Config.AppVersionVQ = TEXT("Old");
		TSharedPtr<FAnalyticsProviderVQ> Provider = MakeProvider(Config);
		Provider->SetSessionID(TEXT("Old"));
		Provider->RecordEvent(TEXT("First"), {});
		{
			FLogCapture Log;
			// "OLD" equals "Old" when case is ignored, so the call must leave no trace, not even a
			// log line.
			Case.Apply(*Provider, TEXT("OLD"));
			EXPECT_EQ(Log.Count(TEXT("LogAnalytics:")), 0) << Case.Param << "\n" << Log.Dump();
		}
		Provider->RecordEvent(TEXT("Second"), {});
		FLogCapture Log;
		Case.Apply(*Provider, TEXT("New"));
		if (Case.LogText)
		{
			EXPECT_EQ(Log.Count(Case.LogText), 1) << Case.Param;
		}
		Provider->RecordEvent(TEXT("Third"), {});
		Provider->BlockUntilFlushed(10.0f);

		const std::vector<FCapturedRequest> Requests = Collector.Requests();
		// A flush on "OLD" would have split "First" from "Second" and made three requests.
		ASSERT_EQ(Requests.size(), 2u) << Case.Param;
		EXPECT_EQ(EventNames(RequestWith(Requests, Case.Param, "Old")), FNames({ "First", "Second" })) << Case.Param;
		EXPECT_EQ(EventNames(RequestWith(Requests, Case.Param, "New")), FNames({ "Third" })) << Case.Param;
	}
}

// Unlike the other identities, the user ID is not compared with its old value: "USER" after "user"
// flushes and takes effect. An ID from the command line reverses this, as calls to SetUserId then
// neither change it nor flush.
TEST_F(FProviderTest, SetUserIdFlushesEvenForTheSameIDUnlessTheCommandLineSetsIt)
{
	FTestCollector Collector;
	{
		TSharedPtr<FAnalyticsProviderVQ> Provider = MakeProvider(MakeConfig(Collector.BaseUrlText()));
		Provider->SetUserId(TEXT("user"));
		Provider->RecordEvent(TEXT("First"), {});
		// The SetUserId line is written at Verbose. The level stays raised for the second half,
		// whose override message needs it as well.
		LogAnalytics.SetVerbosity(ELogVerbosity::Verbose);
		FLogCapture Log;
		Provider->SetUserId(TEXT("USER"));
		EXPECT_TRUE(Log.Contains(TEXT("LogAnalytics: Verbose: [TestKey] SetUserId USER")));
		Provider->RecordEvent(TEXT("Second"), {});
		Provider->BlockUntilFlushed(10.0f);
		const std::vector<FCapturedRequest> Requests = Collector.Requests();
		ASSERT_EQ(Requests.size(), 2u);
		EXPECT_EQ(EventNames(RequestWith(Requests, "UserID", "user")), FNames({ "First" }));
		EXPECT_EQ(EventNames(RequestWith(Requests, "UserID", "USER")), FNames({ "Second" }));
	}

	FTestCollector CommandLineCollector;
	// Set before the second provider is made, so even its first event goes out under "abc".
	FCommandLine::Set(TEXT("-game -ANALYTICSUSERID=abc"));
	TSharedPtr<FAnalyticsProviderVQ> Provider = MakeProvider(MakeConfig(CommandLineCollector.BaseUrlText()));
	Provider->RecordEvent(TEXT("First"), {});
	FLogCapture Log;
	Provider->SetUserId(TEXT("xyz"));
	EXPECT_TRUE(Provider->GetUserID().Equals(TEXT("abc"), ESearchCase::CaseSensitive));
	EXPECT_TRUE(Log.Contains(TEXT("LogAnalytics: Verbose: [TestKey] Overriding SetUserId xyz with cmdline UserId of abc.")));
	Log.Clear();
	// Matches the forced ID when case is ignored, so there is nothing to report as overridden, and
	// the ID keeps its lower-case spelling.
	Provider->SetUserId(TEXT("ABC"));
	EXPECT_EQ(Log.Count(TEXT("LogAnalytics:")), 0) << Log.Dump();
	Provider->RecordEvent(TEXT("Second"), {});
	Provider->BlockUntilFlushed(10.0f);
	// A single request holding both events shows that neither call flushed.
	ASSERT_EQ(CommandLineCollector.RequestCount(), 1u);
	EXPECT_EQ(CommandLineCollector.Requests()[0].Param("UserID"), "abc");
	EXPECT_EQ(EventNames(CommandLineCollector.Requests()[0]), FNames({ "First", "Second" }));
}

TEST_F(FProviderTest, CachingSwitchesSendEveryEventAtOnce)
{
	for (const TCHAR* Switch : { TEXT("-TELEMETRYTESTING"), TEXT("-ANALYTICSDISABLECACHING") })
	{
		// Making the provider raises the level to VeryVerbose. Without this reset the second
		// switch would pass that check on what the first one left behind.
		LogAnalytics.SetVerbosity(ELogVerbosity::Log);
		FCommandLine::Set(Switch);
		FTestCollector Collector;
		TSharedPtr<FAnalyticsProviderVQ> Provider = MakeProvider(MakeConfig(Collector.BaseUrlText()));
		EXPECT_EQ(LogAnalytics.GetVerbosity(), ELogVerbosity::VeryVerbose);
		Provider->RecordEvent(TEXT("A"), {});
		Provider->RecordEvent(TEXT("B"), {});
		// Waiting on the collector before BlockUntilFlushed matters: both requests must arrive
		// without the test asking for a flush.
		ASSERT_TRUE(Collector.WaitForRequests(2));
		Provider->BlockUntilFlushed(10.0f);
		const std::vector<FCapturedRequest> Requests = Collector.Requests();
		ASSERT_EQ(Requests.size(), 2u);
		// The two requests may arrive in either order, so their sizes are checked and not their
		// names.
		EXPECT_EQ(EventNames(Requests[0]).size(), 1u);
		EXPECT_EQ(EventNames(Requests[1]).size(), 1u);
	}
}

TEST_F(FProviderTest, RecordFilterRunsBeforeTheCallbacks)
{
	FTestCollector Collector;
	LogAnalytics.SetVerbosity(ELogVerbosity::Verbose);
	TSharedPtr<FAnalyticsProviderVQ> Provider = MakeProvider(MakeConfig(Collector.BaseUrlText()));
	std::vector<std::string> Calls;
	Provider->AddEventRecordedCallback([&Calls](const FString& Name, const TArray<FAnalyticsEventAttribute>& Attributes, bool) {
		Calls.push_back("first:" + Name.ToUTF8() + ":" + std::to_string(Attributes.Num()));
	});
	Provider->AddEventRecordedCallback([&Calls](const FString& Name, const TArray<FAnalyticsEventAttribute>&, bool) {
		Calls.push_back("second:" + Name.ToUTF8());
	});
	const IAnalyticsProviderVQ* Seen = nullptr;
	// The comparison ignores case, so "secret" here refuses the event recorded as "Secret".
	Provider->SetShouldRecordEventFunc([&Seen](const IAnalyticsProviderVQ& Asker, const FString& Name) {
		Seen = &Asker;
		return Name != TEXT("secret");
	});

	FLogCapture Log;
	Provider->RecordEvent(TEXT("Secret"), { FAnalyticsEventAttribute(TEXT("Code"), 7) });
	Provider->RecordEvent(TEXT("Open"), { FAnalyticsEventAttribute(TEXT("Code"), 7) });
	EXPECT_EQ(Seen, Provider.Get());
	EXPECT_TRUE(Log.Contains(TEXT("LogAnalytics: Verbose: Ignoring event named 'Secret' due to ShouldRecordEvent check")));
	// An empty function removes the filter, and the same event is then recorded.
	Provider->SetShouldRecordEventFunc(IAnalyticsProviderVQ::FShouldRecordEventFunction());
	Provider->RecordEvent(TEXT("Secret"), {});
	Provider->BlockUntilFlushed(10.0f);

	// The refused "Secret" reached neither callback. "Open" ran both in the order they were added,
	// with one attribute; the later "Secret" did the same with none.
	EXPECT_EQ(Calls, FNames({ "first:Open:1", "second:Open", "first:Secret:0", "second:Secret" }));
	ASSERT_EQ(Collector.RequestCount(), 1u);
	EXPECT_EQ(EventNames(Collector.Requests()[0]), FNames({ "Open", "Secret" }));
}

TEST_F(FProviderTest, SetAPIServersFlushesToTheOldServerOnlyOnAChange)
{
	FTestCollector OldCollector;
	FTestCollector NewCollector;
	TSharedPtr<FAnalyticsProviderVQ> Provider = MakeProvider(MakeConfig(OldCollector.BaseUrlText()));
	// An alternative where nothing listens: only a failed attempt would go there.
	const FString Alternative = FString::Printf(TEXT("localhost:%d"), FindClosedPort());
	// Adding the alternative is itself a change, but nothing is cached yet, so no request comes of
	// it.
	Provider->SetAPIServers(OldCollector.BaseUrlText(), { Alternative });
	Provider->RecordEvent(TEXT("First"), {});
	// The same server and alternatives, ignoring case: nothing happens.
	Provider->SetAPIServers(OldCollector.BaseUrlText().ToUpper(), { Alternative.ToUpper() });
	Provider->RecordEvent(TEXT("Second"), {});
	// This is the change that flushes: "First" and "Second" leave together for the old collector,
	// and "Third" is cached for the new one.
	Provider->SetAPIServers(NewCollector.BaseUrlText(), {});
	Provider->RecordEvent(TEXT("Third"), {});
	Provider->BlockUntilFlushed(10.0f);

	ASSERT_EQ(OldCollector.RequestCount(), 1u);
	EXPECT_EQ(EventNames(OldCollector.Requests()[0]), FNames({ "First", "Second" }));
	ASSERT_EQ(NewCollector.RequestCount(), 1u);
	EXPECT_EQ(EventNames(NewCollector.Requests()[0]), FNames({ "Third" }));
	EXPECT_TRUE(Provider->GetConfig().APIServerVQ.Equals(NewCollector.BaseUrlText(), ESearchCase::CaseSensitive));
	// The list passed in replaces the old alternatives, so an empty one removes them.
	EXPECT_EQ(Provider->GetConfig().AltAPIServersVQ.Num(), 0);
}

TEST_F(FProviderTest, DestructionEndsTheSessionAndSendsWhatIsCached)
{
	FTestCollector Collector;
	TSharedPtr<FAnalyticsProviderVQ> Provider = MakeProvider(MakeConfig(Collector.BaseUrlText()));
	// Default attributes are added to the session's own events as well as to "Kill", which the
	// loop at the end checks in the payload.
	Provider->SetDefaultEventAttributes({ FAnalyticsEventAttribute(TEXT("Mode"), TEXT("test")) });
	EXPECT_EQ(Provider->GetDefaultEventAttributeCount(), 1);
	EXPECT_TRUE(Provider->GetDefaultEventAttribute(0).GetValue().Equals(TEXT("test")));
	EXPECT_EQ(Provider->GetDefaultEventAttributes().Num(), 1);
	Provider->StartSession(TEXT("S1"), {});
	Provider->RecordEvent(TEXT("Kill"), {});
	// Drops the test's reference, which destroys the provider: it records "SessionEnd" for the
	// open session and then flushes, so all three events share one request.
	Provider.Reset();

	// No provider is left to call BlockUntilFlushed on, so the wait is on the collector.
	ASSERT_TRUE(Collector.WaitForRequests(1));
	const FCapturedRequest Request = Collector.Requests()[0];
	EXPECT_EQ(Request.Param("SessionID"), "S1");
	EXPECT_EQ(EventNames(Request), FNames({ "SessionStart", "Kill", "SessionEnd" }));
	const nlohmann::json Payload = nlohmann::json::parse(Request.Body);
	for (const auto& Event : Payload.at("Events"))
	{
		EXPECT_EQ(Event.at("Mode"), "test");
	}
}
