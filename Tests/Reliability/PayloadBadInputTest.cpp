// Bad input in the JSON payload: event names, attribute names and values, and default attributes
// holding hostile text or a megabyte of it, sent to the development collector, which parses every
// payload as JSON and stores what it read. Each text must come back as its UTF-8 up to its first
// NUL, unpaired surrogates as U+FFFD, and no text may cost another event its place.
#include "AnalyticsProviderVQDelivery.h"
#include "BadInputSupport.h"
#include "LogCapture.h"
#include "LoopbackServer.h"
#include "ReliabilitySupport.h"

#include <httplib.h>

namespace
{
	// The stored events named Name (exactly), in arrival order.
	std::vector<FStoredEvent> EventsNamed(const FCollectorServer& Collector, const std::string& Name)
	{
		std::vector<FStoredEvent> All;
		std::string Error;
		EXPECT_TRUE(Collector.GetStore().ReadEvents(All, Error)) << Error;
		std::vector<FStoredEvent> Named;
		for (FStoredEvent& Event : All)
		{
			if (Event.Event.Name == Name)
			{
				Named.push_back(std::move(Event));
			}
		}
		return Named;
	}

	// The value of the attribute named Name as text ("" when absent or not a string).
	std::string StringAttribute(const FStoredEvent& Event, const std::string& Name)
	{
		const nlohmann::json* Value = Event.FindAttribute(Name);
		return Value && Value->is_string() ? Value->get<std::string>() : std::string();
	}

	FCollectorSettings LargeBodies()
	{
		FCollectorSettings Settings;
		Settings.MaxBodyBytes = 32 * 1024 * 1024;
		return Settings;
	}
}

class PayloadBadInputTest : public FReliabilityTest
{
};

TEST_F(PayloadBadInputTest, HostileNamesAndValuesArriveAsTheirUtf8UpToTheFirstNul)
{
	FCollectorServer& Collector = StartCollector();
	FProviderPtr Provider = MakeProvider(MakeConfig(BaseUrl(Collector)));
	const std::vector<FHostileText>& Texts = HostileTexts();
	for (size_t Index = 0; Index < Texts.size(); ++Index)
	{
		const FString& Text = Texts[Index].Text;
		Provider->SetDefaultEventAttributes({ FAnalyticsEventAttribute(TEXT("Default"), Text) });
		Provider->RecordEvent(Text, { FAnalyticsEventAttribute(TEXT("Index"), int32(Index)), FAnalyticsEventAttribute(Text, Text) });
	}
	Provider->BlockUntilFlushed(10.0f);
	ASSERT_TRUE(Collector.WaitForEvents(int64(Texts.size()), std::chrono::seconds(10)));

	std::vector<FStoredEvent> Stored;
	std::string Error;
	ASSERT_TRUE(Collector.GetStore().ReadEvents(Stored, Error)) << Error;
	ASSERT_EQ(Stored.size(), Texts.size());
	EXPECT_EQ(Collector.GetStats().Refused, 0u);
	for (size_t Index = 0; Index < Texts.size(); ++Index)
	{
		SCOPED_TRACE(Texts[Index].What);
		const std::string Expected = ExpectedUtf8(Texts[Index].Text, true);
		const FCollectorEvent& Event = Stored[Index].Event;
		EXPECT_EQ(Event.Name, Expected);
		ASSERT_EQ(Event.Attributes.size(), 3u);
		EXPECT_EQ(Event.Attributes[0].Name, "Default");
		EXPECT_EQ(Event.Attributes[0].Value, Expected);
		EXPECT_EQ(Event.Attributes[1].Value, int64(Index));
		EXPECT_EQ(Event.Attributes[2].Name, Expected);
		EXPECT_EQ(Event.Attributes[2].Value, Expected);
	}
	std::printf("[ figures  ] payload: %zu events with hostile names, attribute names, values and defaults, all parsed and read back\n", Texts.size());
}

// A megabyte in every place a text can go. The collector here takes bodies up to 32 MB, so that
// only the provider decides what leaves.
TEST_F(PayloadBadInputTest, MegabyteNamesAndValuesArriveWhole)
{
	constexpr int32 Megabyte = 1024 * 1024;
	struct FLargeCase
	{
		const char* What;
		FString Name;
		FString Value;
	};
	const FLargeCase Cases[] = {
		{ "1 MB ASCII name", Repeated(u'n', Megabyte), TEXT("v") },
		{ "1 MB ASCII value", TEXT("Big"), Repeated(u'v', Megabyte) },
		{ "1 MB of two-byte characters", TEXT("Big"), Repeated(u'\x00E9', Megabyte) },
		{ "1 MB of pairs outside the BMP", TEXT("Big"), Repeated(u'\xD83D', Megabyte / 2, u'\xDE00') },
		{ "1 MB of unpaired surrogates", TEXT("Big"), Repeated(u'\xDC00', Megabyte) },
		{ "1 MB of control characters", TEXT("Big"), Repeated(u'\x01', Megabyte) },
	};
	FCollectorServer& Collector = StartCollector(LargeBodies());
	FProviderPtr Provider = MakeProvider(MakeConfig(BaseUrl(Collector)));
	for (int32 Index = 0; Index < int32(std::size(Cases)); ++Index)
	{
		Provider->RecordEvent(TEXT("Large"), { FAnalyticsEventAttribute(TEXT("Index"), Index), FAnalyticsEventAttribute(Cases[Index].Name, Cases[Index].Value) });
	}
	// A default attribute of a megabyte goes into each of the events after it.
	Provider->SetDefaultEventAttributes({ FAnalyticsEventAttribute(TEXT("BigDefault"), Repeated(u'd', Megabyte)) });
	for (int32 Index = 0; Index < 3; ++Index)
	{
		Provider->RecordEvent(TEXT("WithBigDefault"), { FAnalyticsEventAttribute(TEXT("Index"), Index) });
	}
	Provider->BlockUntilFlushed(30.0f);
	const int64 Expected = int64(std::size(Cases)) + 3;
	ASSERT_TRUE(Collector.WaitForEvents(Expected, std::chrono::seconds(30))) << Collector.GetStore().CountEvents() << " of " << Expected;

	const std::vector<FStoredEvent> Large = EventsNamed(Collector, "Large");
	ASSERT_EQ(Large.size(), std::size(Cases));
	// Each megabyte event is a payload of its own, and payloads may overtake each other.
	for (const FStoredEvent& Event : Large)
	{
		ASSERT_EQ(Event.Event.Attributes.size(), 2u);
		const size_t Index = Event.Event.Attributes[0].Value.get<size_t>();
		ASSERT_LT(Index, std::size(Cases));
		SCOPED_TRACE(Cases[Index].What);
		const FCollectorAttribute& Attribute = Event.Event.Attributes[1];
		EXPECT_TRUE(Attribute.Name == ExpectedUtf8(Cases[Index].Name, true)) << Attribute.Name.size() << " bytes of name";
		EXPECT_TRUE(Attribute.Value == ExpectedUtf8(Cases[Index].Value, true)) << Attribute.Value.dump().size() << " bytes of value";
	}
	const std::vector<FStoredEvent> WithDefault = EventsNamed(Collector, "WithBigDefault");
	ASSERT_EQ(WithDefault.size(), 3u);
	for (const FStoredEvent& Event : WithDefault)
	{
		EXPECT_EQ(StringAttribute(Event, "BigDefault").size(), size_t(Megabyte));
	}
	EXPECT_EQ(Collector.GetStats().Refused, 0u);
	std::printf("[ figures  ] 1 MB texts: %lld events of 1 MB names, values and defaults sent in %llu requests, all read back whole\n",
		(long long)Expected, (unsigned long long)Collector.GetStats().StoredRequests);
}

// A megabyte where a server sets its own limits: in a legacy URL and in a header. The server
// answers with an error, nothing crashes, and the provider goes on sending.
TEST_F(PayloadBadInputTest, MegabyteInAUrlOrAHeaderIsAnsweredAndTheProviderGoesOn)
{
	FLoopbackServer Server;
	FAnalyticsVQ::Config Legacy = MakeConfig(Server.BaseUrlText());
	Legacy.UseLegacyProtocol = true;
	FProviderPtr LegacyProvider = MakeProvider(Legacy);
	LegacyProvider->RecordEvent(TEXT("HugeUrl"), { FAnalyticsEventAttribute(TEXT("Big"), Repeated(u'u', 1024 * 1024)) });
	LegacyProvider->RecordEvent(TEXT("SmallAfterHugeUrl"), {});
	LegacyProvider->BlockUntilFlushed(10.0f);

	FProviderPtr Provider = MakeProvider(MakeConfig(Server.BaseUrlText()));
	Provider->SetHeader(TEXT("X-Big"), Repeated(u'h', 1024 * 1024));
	Provider->RecordEvent(TEXT("HugeHeader"), {});
	Provider->BlockUntilFlushed(10.0f);
	Provider->SetHeader(TEXT("X-Big"), TEXT(""));
	Provider->RecordEvent(TEXT("SmallAfterHugeHeader"), {});
	Provider->BlockUntilFlushed(10.0f);
	// The payload refused with the huge header waits in the spool and backs off; the next one
	// waits behind it. Resent without the header (removed meanwhile), both arrive.
	for (int32 Step = 0; Step < 60 && Server.RequestCount() < 3; ++Step)
	{
		Frame(2.0);
		Provider->BlockUntilFlushed(1.0f);
	}

	ASSERT_TRUE(Server.WaitForRequests(3));
	std::vector<std::string> Seen;
	for (const FCapturedRequest& Request : Server.Requests())
	{
		EXPECT_EQ(Request.Header("X-Big"), "");
		Seen.push_back(Request.Method == "GET" ? Request.Param("EventName") : Request.Body.substr(0, 60));
	}
	ASSERT_EQ(Seen.size(), 3u) << "the server's own limit refuses the huge URL; the huge header's event is resent without it";
	EXPECT_EQ(Seen[0], "SmallAfterHugeUrl");
	const bool bBothPayloads = (Seen[1].find("HugeHeader") != std::string::npos && Seen[2].find("SmallAfterHugeHeader") != std::string::npos)
		|| (Seen[2].find("HugeHeader") != std::string::npos && Seen[1].find("SmallAfterHugeHeader") != std::string::npos);
	EXPECT_TRUE(bBothPayloads) << Seen[1] << " / " << Seen[2];
	const FAnalyticsDeliveryStats Stats = GetAnalyticsDeliveryStats(*Provider);
	EXPECT_EQ(Stats.DeliveredEvents, 2u);
	EXPECT_EQ(Stats.DroppedEvents, 0u);
	EXPECT_EQ(GetAnalyticsDeliveryStats(*LegacyProvider).DroppedLegacyFailed, 1u);
}

// The payload writes a name only up to its first NUL, so a name that is reserved or empty up to
// its NUL ("EventName\0x" would be written as "EventName") is as invalid as the bare reserved name:
// constructing such an attribute breaks the check, and it never reaches a payload.
TEST(PayloadBadInputDeathTest, NameThatIsReservedUpToItsNulIsInvalid)
{
	const FString Names[] = {
		Units(std::u16string_view(u"EventName\0x", 11)),
		Units(std::u16string_view(u"DateOffset\0", 11)),
		Units(std::u16string_view(u"\0hidden", 7)),
	};
	for (const FString& Name : Names)
	{
		SCOPED_TRACE(ExpectedUtf8(Name, false));
		EXPECT_FALSE(FAnalyticsEventAttribute::IsValidAttributeName(Name));
		EXPECT_DEATH(FAnalyticsEventAttribute(Name, TEXT("Spoofed")), "IsValidAttributeName");
	}
	EXPECT_TRUE(FAnalyticsEventAttribute::IsValidAttributeName(Units(std::u16string_view(u"Mode\0EventName", 15))));
}
