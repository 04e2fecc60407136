// The summary sender over a real provider that uploads to a collector on 127.0.0.1: the event's
// attributes and their order, the property filter, which session takes the running provider and
// which a second one, a second provider that cannot be made, what the sender says became of a
// summary (sent, spooled or lost) against a live, a closed and a refusing collector, and the
// delivery counters a host may ask for.
#include "SummaryTestSupport.h"

#include "AnalyticsSessionSummarySender.h"
#include "AnalyticsVQ.h"
#include "App.h"
#include "ConfigCache.h"
#include "LogCapture.h"
#include "TestClock.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

using nlohmann::ordered_json;

namespace
{
	const TCHAR* const OwnSession = TEXT("{0A1B2C3D-0000-4000-8000-00000000ABCD}");

	class SummarySenderTest : public ::testing::Test
	{
	protected:
		void SetUp() override
		{
			Module.StartupModule();
			FAnalyticsVQ::Config Config;
			Config.APIKeyVQ = TEXT("SenderApp");
			Config.APIServerVQ = Server.BaseUrlText();
			Config.AppVersionVQ = TEXT("2.0");
			Provider = Module.CreateAnalyticsProvider(Config);
			ASSERT_TRUE(Provider.IsValid());
			Provider->SetUserId(TEXT("SenderUser"));
			Provider->SetSessionID(OwnSession);
			Provider->AddEventRecordedCallback([this](const FString& Name, const TArray<FAnalyticsEventAttribute>& Attributes, bool) {
				if (Name == TEXT("SessionSummary"))
				{
					Recorded.Add(Attributes);
				}
			});
		}

		// The "SessionSummary" events that reached the collector, each with its request.
		std::vector<std::pair<FCapturedRequest, ordered_json>> Delivered()
		{
			Provider->BlockUntilFlushed(5.0f);
			return Summaries(Server);
		}

		static std::vector<std::string> Names(const TArray<FAnalyticsEventAttribute>& Attributes)
		{
			std::vector<std::string> Result;
			for (const FAnalyticsEventAttribute& Attribute : Attributes)
			{
				Result.push_back(Attribute.GetName().ToUTF8());
			}
			return Result;
		}

		FHostTestClock Clock{ 1000.0, FDateTime(2021, 1, 1) };
		FLoopbackServer Server;
		FAnalyticsVQ Module;
		TSharedPtr<IAnalyticsProviderVQ> Provider;
		TArray<TArray<FAnalyticsEventAttribute>> Recorded;
	};

	const std::vector<std::string> SenderNames = { "SummarySenderAppId", "SummarySenderAppVersion", "SummarySenderEngineVersion",
		"SummarySenderSessionId", "SummarySenderUserId" };

	const TCHAR* const OtherSession = TEXT("{11111111-2222-3333-4444-555555555555}");

	// A port on 127.0.0.1 where nothing listens: a server's, once it has stopped.
	int RefusingPort()
	{
		const FLoopbackServer Gone;
		return Gone.Port();
	}

	int32 CountSpoolFiles(const FTempDir& Root)
	{
		int32 Count = 0;
		std::error_code Error;
		for (const auto& Entry : std::filesystem::recursive_directory_iterator(Root.Native(), Error))
		{
			Count += Entry.path().extension() == ".vqspool" ? 1 : 0;
		}
		return Count;
	}

	// A provider of "SenderApp" in session OwnSession that sends to Url, spooling under Root (or
	// keeping no spool); the engine ini's values set in code are forgotten when it is made.
	TSharedPtr<IAnalyticsProviderVQ> MakeProvider(FAnalyticsVQ& Module, const FString& Url, const FTempDir& Root, bool bSpool)
	{
		GConfig->SetString(TEXT("AnalyticsVQ.Delivery"), TEXT("SpoolDirectory"), *Root.Path(), GEngineIni);
		GConfig->SetBool(TEXT("AnalyticsVQ.Delivery"), TEXT("Enabled"), bSpool, GEngineIni);
		FAnalyticsVQ::Config Config;
		Config.APIKeyVQ = TEXT("SenderApp");
		Config.APIServerVQ = Url;
		TSharedPtr<IAnalyticsProviderVQ> Made = Module.CreateAnalyticsProvider(Config);
		Made->SetSessionID(OwnSession);
		return Made;
	}

	std::vector<std::string> Concat(std::vector<std::string> First, const std::vector<std::string>& Second)
	{
		First.insert(First.end(), Second.begin(), Second.end());
		return First;
	}
}

TEST_F(SummarySenderTest, AttributesAreFilteredAndSortedByName)
{
	const TArray<FAnalyticsEventAttribute> Properties = { FAnalyticsEventAttribute(TEXT("b"), 1), FAnalyticsEventAttribute(TEXT("A"), TEXT("x")),
		FAnalyticsEventAttribute(TEXT("c"), true), FAnalyticsEventAttribute(TEXT("SummarySenderUserId"), TEXT("recorded")) };
	struct
	{
		const char* Name;
		FAnalyticsSessionSummarySender::FPropertyFilter Filter;
		std::vector<std::string> Expected;
	} Cases[] = {
		{ "unbound filter", nullptr, { "A", "b", "c", "SummarySenderAppId", "SummarySenderAppVersion", "SummarySenderEngineVersion",
			"SummarySenderSessionId", "SummarySenderUserId", "SummarySenderUserId" } },
		{ "nothing passes", [](const FAnalyticsEventAttribute&) { return false; }, SenderNames },
		{ "some pass", [](const FAnalyticsEventAttribute& Attribute) { return Attribute.GetName() != TEXT("b") && Attribute.GetName() != TEXT("SummarySenderUserId"); },
			Concat({ "A", "c" }, SenderNames) },
	};
	for (const auto& Case : Cases)
	{
		SCOPED_TRACE(Case.Name);
		Recorded.Empty();
		FAnalyticsSessionSummarySender Sender(*Provider, Case.Filter);
		EXPECT_TRUE(Sender.SendSessionSummary(TEXT("U"), TEXT("SenderApp"), TEXT("2.0"), OwnSession, Properties));
		ASSERT_EQ(Recorded.Num(), 1);
		EXPECT_EQ(Names(Recorded[0]), Case.Expected);
	}
	EXPECT_EQ(Delivered().size(), std::size(Cases));

	// The sender's own attributes describe this process; a recorded one of the same name stays beside them.
	const TArray<FAnalyticsEventAttribute>& Last = Recorded[0];
	auto ValueOf = [&Last](const char* Name) {
		const FAnalyticsEventAttribute* Found = Last.FindByPredicate([Name](const auto& Attribute) { return Attribute.GetName() == FString::FromUTF8(Name); });
		return Found ? Found->GetValue().ToUTF8() : std::string("<none>");
	};
	EXPECT_EQ(ValueOf("SummarySenderAppId"), "SenderApp");
	EXPECT_EQ(ValueOf("SummarySenderAppVersion"), "2.0");
	EXPECT_EQ(ValueOf("SummarySenderEngineVersion"), FEngineVersion::Current().ToString(EVersionComponent::Changelist).ToUTF8());
	EXPECT_EQ(ValueOf("SummarySenderSessionId"), FString(OwnSession).ToUTF8());
	EXPECT_EQ(ValueOf("SummarySenderUserId"), "SenderUser");
	EXPECT_FALSE(Last[0].IsJsonFragment());
	EXPECT_TRUE(Last[1].IsJsonFragment());
}

TEST_F(SummarySenderTest, OwnSessionUsesTheProviderAndAnotherASecondOne)
{
	struct
	{
		const char* Name;
		FString SessionId;
		bool bOwnProvider;
		std::string UrlSessionId;
	} Cases[] = {
		{ "the provider's session", OwnSession, true, "{0A1B2C3D-0000-4000-8000-00000000ABCD}" },
		{ "a part of its text, in another case", TEXT("0a1b2c3d-0000-4000-8000-00000000abcd"), true, "{0A1B2C3D-0000-4000-8000-00000000ABCD}" },
		{ "another session", TEXT("{11111111-2222-3333-4444-555555555555}"), false, "{11111111-2222-3333-4444-555555555555}" },
		{ "another session, written without braces", TEXT("11111111222233334444555555555556"), false, "{11111111-2222-3333-4444-555555555556}" },
		{ "text that is no GUID", TEXT("not-a-guid"), false, "{00000000-0000-0000-0000-000000000000}" },
	};
	const TArray<FAnalyticsEventAttribute> Properties = { FAnalyticsEventAttribute(TEXT("Level"), 4) };
	for (const auto& Case : Cases)
	{
		SCOPED_TRACE(Case.Name);
		const size_t Before = Server.RequestCount();
		Recorded.Empty();
		FLogCapture Log;
		FAnalyticsSessionSummarySender Sender(*Provider);
		EXPECT_TRUE(Sender.SendSessionSummary(TEXT("OldUser"), TEXT("OldApp"), TEXT("0.9"), Case.SessionId, Properties));
		EXPECT_TRUE(Log.Contains(FString::Printf(TEXT("LogAnalyticsSessionSummarySender: Sent summary session report for: SessionId=%s"), *Case.SessionId)))
			<< Log.Dump();
		EXPECT_FALSE(Log.Contains(TEXT("OldApp"))) << "the application key shows only at VeryVerbose\n" << Log.Dump();
		EXPECT_EQ(Recorded.Num(), Case.bOwnProvider ? 1 : 0);
		if (!Case.bOwnProvider)
		{
			// The second provider has uploaded (and gone) before the call returned.
			EXPECT_EQ(Server.RequestCount(), Before + 1);
		}

		const auto Found = Delivered();
		ASSERT_EQ(Found.size(), Before + 1);
		const auto& [Request, Event] = Found.back();
		EXPECT_EQ(Request.Param("SessionID"), Case.UrlSessionId);
		EXPECT_EQ(Request.Param("AppID"), Case.bOwnProvider ? "SenderApp" : "OldApp");
		EXPECT_EQ(Request.Param("AppVersion"), Case.bOwnProvider ? "2.0" : "0.9");
		EXPECT_EQ(Request.Param("UserID"), Case.bOwnProvider ? "SenderUser" : "OldUser");
		EXPECT_EQ(Event["Level"], 4);
		EXPECT_EQ(Event["SummarySenderAppId"], "SenderApp");
		EXPECT_EQ(Event["SummarySenderUserId"], "SenderUser");
		EXPECT_EQ(Event["SummarySenderSessionId"], FString(OwnSession).ToUTF8());
	}
	// The running provider kept its own identity throughout.
	EXPECT_EQ(Provider->GetSessionID(), OwnSession);
	EXPECT_EQ(Provider->GetUserID(), TEXT("SenderUser"));
	EXPECT_EQ(Provider->GetConfig().APIKeyVQ, TEXT("SenderApp"));
}

// A summary of the running session always goes out under the provider's identities; other ones
// handed with it are named (never their values) in a Warning, since a summary sent after a crash
// would carry them instead.
TEST_F(SummarySenderTest, OtherIdentitiesForTheOwnSessionAreNamedInAWarning)
{
	struct
	{
		const TCHAR* UserId;
		const TCHAR* AppId;
		const TCHAR* AppVersion;
		const TCHAR* Differing; // null: no warning
	} Cases[] = {
		{ TEXT("SenderUser"), TEXT("SenderApp"), TEXT("2.0"), nullptr },
		{ TEXT("senderuser"), TEXT("SENDERAPP"), TEXT("2.0"), nullptr }, // the provider's setters ignore case too
		{ TEXT("OldUser"), TEXT("SenderApp"), TEXT("2.0"), TEXT("in: user id.") },
		{ TEXT(""), TEXT("SenderApp"), TEXT("2.0"), TEXT("in: user id.") },
		{ TEXT("SenderUser"), TEXT("OldApp"), TEXT("2.0"), TEXT("in: app id.") },
		{ TEXT("SenderUser"), TEXT("SenderApp"), TEXT("0.9"), TEXT("in: app version.") },
		{ TEXT("OldUser"), TEXT("OldApp"), TEXT("0.9"), TEXT("in: user id, app id, app version.") },
	};
	for (const auto& Case : Cases)
	{
		SCOPED_TRACE(FString(Case.UserId).ToUTF8() + "/" + FString(Case.AppId).ToUTF8() + "/" + FString(Case.AppVersion).ToUTF8());
		const size_t Before = Delivered().size();
		FLogCapture Log;
		FAnalyticsSessionSummarySender Sender(*Provider);
		ASSERT_TRUE(Sender.SendSessionSummary(Case.UserId, Case.AppId, Case.AppVersion, OwnSession, { FAnalyticsEventAttribute(TEXT("Level"), 4) }));
		const FString Warning = TEXT("LogAnalyticsSessionSummarySender: Warning: The summary of the running session goes out under its provider's identity");
		if (Case.Differing)
		{
			EXPECT_EQ(Log.Count(Warning), 1) << Log.Dump();
			EXPECT_TRUE(Log.Contains(Case.Differing)) << Log.Dump();
			for (const FCapturedLogLine& Line : Log.Lines())
			{
				for (const TCHAR* Value : { TEXT("OldUser"), TEXT("OldApp"), TEXT("0.9") })
				{
					EXPECT_FALSE(Line.Text().StartsWith(Warning) && Line.Message.Contains(Value, ESearchCase::CaseSensitive)) << Line.Text().ToUTF8();
				}
			}
		}
		else
		{
			EXPECT_EQ(Log.Count(TEXT("Warning")), 0) << Log.Dump();
		}
		const auto Found = Delivered();
		ASSERT_EQ(Found.size(), Before + 1);
		EXPECT_EQ(Found.back().first.Param("UserID"), "SenderUser");
		EXPECT_EQ(Found.back().first.Param("AppID"), "SenderApp");
		EXPECT_EQ(Found.back().first.Param("AppVersion"), "2.0");
	}
}

TEST_F(SummarySenderTest, NoSecondProviderWithoutAnApplicationId)
{
	Provider->SetAppID(FString());
	FAnalyticsSessionSummarySender Sender(*Provider);
	FLogCapture Log;
	EXPECT_FALSE(Sender.SendSessionSummary(TEXT("OldUser"), TEXT("OldApp"), TEXT("0.9"), TEXT("{11111111-2222-3333-4444-555555555555}"),
		{ FAnalyticsEventAttribute(TEXT("Level"), 4) }));
	EXPECT_TRUE(Log.Contains(TEXT("LogAnalyticsSessionSummarySender: Warning: Summary of session {11111111-2222-3333-4444-555555555555} not sent")))
		<< Log.Dump();
	EXPECT_FALSE(Log.Contains(TEXT("OldApp"))) << Log.Dump();

	// At VeryVerbose the line names the application key too.
	const ELogVerbosity::Type Saved = LogAnalyticsSessionSummarySender.GetVerbosity();
	LogAnalyticsSessionSummarySender.SetVerbosity(ELogVerbosity::VeryVerbose);
	Log.Clear();
	EXPECT_FALSE(Sender.SendSessionSummary(TEXT("OldUser"), TEXT("OldApp"), TEXT("0.9"), TEXT("{11111111-2222-3333-4444-555555555555}"),
		{ FAnalyticsEventAttribute(TEXT("Level"), 4) }));
	LogAnalyticsSessionSummarySender.SetVerbosity(Saved);
	EXPECT_TRUE(Log.Contains(TEXT("Summary of session {11111111-2222-3333-4444-555555555555} (AppId=OldApp) not sent"))) << Log.Dump();
	EXPECT_FALSE(Log.Contains(TEXT("Sent summary session report")));
	EXPECT_EQ(Recorded.Num(), 0);
	EXPECT_EQ(Sender.GetLastDelivery(), EAnalyticsSummaryDelivery::None);
	EXPECT_EQ(Delivered().size(), 0u);

	// The running provider's own session still works without the key.
	EXPECT_TRUE(Sender.SendSessionSummary(TEXT("U"), TEXT(""), TEXT("2.0"), OwnSession, {}));
	EXPECT_EQ(Recorded.Num(), 1);
	EXPECT_EQ(Delivered().size(), 1u);
}

// What the sender says became of a summary follows the provider's counters within its wait, on
// the running provider and on a second one alike; a second provider without a spool takes an
// unanswered summary along when it goes.
TEST_F(SummarySenderTest, TellsWhetherTheSummaryWasSentSpooledOrLost)
{
	using enum EAnalyticsSummaryDelivery;
	struct
	{
		const char* Name;
		int Status; // 0: nothing listens
		bool bSpool;
		EAnalyticsSummaryDelivery Own;
		EAnalyticsSummaryDelivery Second;
		const char* Reason;
	} Cases[] = {
		{ "a live collector", 200, true, Sent, Sent, "" },
		{ "nothing listens", 0, true, Spooled, Spooled, "" },
		{ "the collector answers 400", 400, true, Lost, Lost, "the collector refused the payload" },
		{ "nothing listens and the spool is off", 0, false, Spooled, Lost, "no answer came within the wait, and no delivery spool keeps it" },
	};
	const char* const Outcomes[] = { "None", "Sent", "Spooled", "Lost" };
	for (const auto& Case : Cases)
	{
		for (const bool bOwn : { true, false })
		{
			SCOPED_TRACE(std::string(Case.Name) + (bOwn ? ", own session" : ", another session"));
			FTempDir Root;
			FLoopbackServer Collector;
			Collector.SetStatus(Case.Status ? Case.Status : 200);
			const FString Url = Case.Status ? Collector.BaseUrlText() : FString::Printf(TEXT("http://127.0.0.1:%d/"), RefusingPort());
			TSharedPtr<IAnalyticsProviderVQ> Used = MakeProvider(Module, Url, Root, Case.bSpool);
			FAnalyticsSessionSummarySender Sender(*Used);
			FLogCapture Log;
			const FString SessionId = bOwn ? OwnSession : OtherSession;
			EXPECT_TRUE(Sender.SendSessionSummary(TEXT("OldUser"), TEXT("OldApp"), TEXT("0.9"), SessionId, { FAnalyticsEventAttribute(TEXT("Level"), 4) }));

			const EAnalyticsSummaryDelivery Expected = bOwn ? Case.Own : Case.Second;
			EXPECT_EQ(Outcomes[int(Sender.GetLastDelivery())], std::string(Outcomes[int(Expected)])) << Log.Dump();
			const FString Id = FString::Printf(TEXT("summary session report for: SessionId=%s"), *SessionId);
			const FString Line = Expected == Sent ? TEXT("LogAnalyticsSessionSummarySender: Sent ") + Id
				: Expected == Spooled ? TEXT("LogAnalyticsSessionSummarySender: Spooled ") + Id + TEXT(" (no 2xx answer within 2 s")
				: TEXT("LogAnalyticsSessionSummarySender: Warning: Lost ") + Id + TEXT(": ") + FString::FromUTF8(Case.Reason) + TEXT(".");
			EXPECT_TRUE(Log.Contains(Line)) << Line.ToUTF8() << "\n" << Log.Dump();
			EXPECT_EQ(Log.Count(TEXT("summary session report for")), 1) << Log.Dump();
			EXPECT_EQ(Sender.GetLastLossReason().ToUTF8(), Expected == Lost ? std::string(Case.Reason) : std::string());
			EXPECT_EQ(Collector.RequestCount(), Case.Status ? 1u : 0u);
			// Only a summary kept for a later resend leaves its payload on disk when the provider goes.
			Used.Reset();
			EXPECT_EQ(CountSpoolFiles(Root), Expected == Spooled && Case.bSpool ? 1 : 0);
			GConfig->ClearAll();
		}
	}
}

// A spooled summary is no lost one: the running provider sends it once the collector is back.
TEST_F(SummarySenderTest, ASpooledSummaryArrivesWithALaterResend)
{
	FTempDir Root;
	TSharedPtr<IAnalyticsProviderVQ> Used = MakeProvider(Module, FString::Printf(TEXT("http://127.0.0.1:%d/"), RefusingPort()), Root, true);
	FAnalyticsSessionSummarySender Sender(*Used);
	ASSERT_TRUE(Sender.SendSessionSummary(TEXT("U"), TEXT("SenderApp"), TEXT("1.0"), OwnSession, { FAnalyticsEventAttribute(TEXT("Level"), 4) }));
	ASSERT_EQ(Sender.GetLastDelivery(), EAnalyticsSummaryDelivery::Spooled);

	FLoopbackServer Back;
	Used->SetAPIServers(Back.BaseUrlText(), {});
	Clock.Advance(301.0);
	FTSTicker::GetCoreTicker().Tick(0.0f);
	Used->BlockUntilFlushed(5.0f);
	const auto Found = Summaries(Back);
	ASSERT_EQ(Found.size(), 1u);
	EXPECT_EQ(Found[0].second["Level"], 4);
	EXPECT_EQ(GetAnalyticsDeliveryStats(*Used).DeliveredEvents, 1u);
	Used.Reset();
	EXPECT_EQ(CountSpoolFiles(Root), 0);
	GConfig->ClearAll();
}

// Asked for, a summary of the running session carries the provider's counters from before it;
// a summary of another session, sent from this process, carries none.
TEST_F(SummarySenderTest, DeliveryCountersOnlyWhenAskedAndOnlyForTheOwnSession)
{
	Provider->RecordEvent(FString(TEXT("Before")), {});
	Provider->BlockUntilFlushed(5.0f);
	const FAnalyticsDeliveryStats Stats = GetAnalyticsDeliveryStats(*Provider);
	ASSERT_EQ(Stats.DeliveredEvents, 1u);

	FAnalyticsSessionSummarySender Sender(*Provider);
	Sender.SetIncludeDeliveryStats(true);
	ASSERT_TRUE(Sender.SendSessionSummary(TEXT("U"), TEXT("SenderApp"), TEXT("2.0"), OwnSession, {}));
	ASSERT_TRUE(Sender.SendSessionSummary(TEXT("U"), TEXT("OldApp"), TEXT("0.9"), OtherSession, {}));
	const auto Found = Delivered();
	ASSERT_EQ(Found.size(), 2u);
	const ordered_json& Own = Found[0].second;
	const std::pair<const char*, uint64> Expected[] = {
		{ "DeliveryRecordedEvents", Stats.RecordedEvents }, { "DeliveryDeliveredEvents", 1 }, { "DeliverySpooledEvents", 0 },
		{ "DeliveryResentEvents", 0 }, { "DeliveryDroppedEvents", 0 }, { "DeliveryFailedRequests", 0 }, { "DeliveryRetriedRequests", 0 },
		{ "DeliveryDuplicateRisks", 0 },
	};
	for (const auto& [Name, Value] : Expected)
	{
		EXPECT_EQ(Own.value(Name, ordered_json()), Value) << Name;
		EXPECT_FALSE(Found[1].second.contains(Name)) << Name;
	}
	EXPECT_EQ(Own["SummarySenderAppId"], "SenderApp");
}
