// The summary sender over a real provider that uploads to a collector on 127.0.0.1: the event's
// attributes and their order, the property filter, which session takes the running provider and
// which a second one, and a second provider that cannot be made.
#include "SummaryTestSupport.h"

#include "AnalyticsSessionSummarySender.h"
#include "AnalyticsVQ.h"
#include "App.h"
#include "LogCapture.h"
#include "TestClock.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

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
		EXPECT_TRUE(Log.Contains(FString::Printf(TEXT("LogAnalyticsSessionSummarySender: Sent summary session report for: AppId=OldApp SessionId=%s"), *Case.SessionId)))
			<< Log.Dump();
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

TEST_F(SummarySenderTest, NoSecondProviderWithoutAnApplicationId)
{
	Provider->SetAppID(FString());
	FAnalyticsSessionSummarySender Sender(*Provider);
	FLogCapture Log;
	EXPECT_FALSE(Sender.SendSessionSummary(TEXT("OldUser"), TEXT("OldApp"), TEXT("0.9"), TEXT("{11111111-2222-3333-4444-555555555555}"),
		{ FAnalyticsEventAttribute(TEXT("Level"), 4) }));
	EXPECT_TRUE(Log.Contains(TEXT("LogAnalyticsSessionSummarySender: Warning: Summary of session {11111111-2222-3333-4444-555555555555} (AppId=OldApp) not sent")))
		<< Log.Dump();
	EXPECT_FALSE(Log.Contains(TEXT("Sent summary session report")));
	EXPECT_EQ(Recorded.Num(), 0);
	EXPECT_EQ(Delivered().size(), 0u);

	// The running provider's own session still works without the key.
	EXPECT_TRUE(Sender.SendSessionSummary(TEXT("U"), TEXT(""), TEXT("2.0"), OwnSession, {}));
	EXPECT_EQ(Recorded.Num(), 1);
	EXPECT_EQ(Delivered().size(), 1u);
}
