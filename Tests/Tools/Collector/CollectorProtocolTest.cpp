/*
 * Posts events to a collector running inside the test process and compares the rows it stored with
 * what was sent. Two protocols are covered: a JSON body holding many events, with the identity in
 * the URL, and a legacy request whose URL holds a single event. Each test starts its own
 * collector, so the counts it expects are exact totals. The last two tests store from other
 * threads and join them before the collector goes out of scope, since the threads hold references
 * to it.
 */
#include "CollectorTestClient.h"

namespace
{
	using FJson = nlohmann::json;

	// A list of pairs rather than a map, so that a comparison also covers the order of the
	// attributes and names that occur twice.
	std::vector<std::pair<std::string, FJson>> Pairs(const FStoredEvent& Row)
	{
		std::vector<std::pair<std::string, FJson>> Out;
		for (const FCollectorAttribute& Attribute : Row.Event.Attributes)
		{
			Out.emplace_back(Attribute.Name, Attribute.Value);
		}
		return Out;
	}
}

// The port is read back from the running server, so the expected URL is built from it and not from
// a fixed number.
TEST(CollectorProtocolTest, ReportsItsPortAndABaseUrlEndingWithASlash)
{
	FTestCollector Collector;
	ASSERT_TRUE(Collector.IsStarted());
	EXPECT_GT(Collector.Server.GetPort(), 0);
	EXPECT_EQ(Collector.Server.GetBaseUrl(), "http://127.0.0.1:" + std::to_string(Collector.Server.GetPort()) + "/");
}

TEST(CollectorProtocolTest, StoresEachEventOfAPayloadWithItsIdentity)
{
	FTestCollector Collector;
	// Identity values as the module encodes them: an ampersand, an equals sign, a space, braces.
	const std::string Query = "SessionID=%7BA%26B%3DC%7D&AppID=demo%20app&AppVersion=1.0&UserID=&AppEnvironment=dev&UploadType=test";
	const std::string Payload = R"({"Events":[{"EventName":"LevelStart","DateOffset":"+00:00:02.750","Mode":"test","Level":"forest \"A\"","Hard":true},)"
								R"({"EventName":"LevelEnd","DateOffset":"+00:00:00.125","Mode":"test"}]})";

	const httplib::Result Result = Collector.Post(Payload, Query);
	ASSERT_TRUE(Result) << httplib::to_string(Result.error());
	EXPECT_EQ(Result->status, 200) << Result->body;

	const std::vector<FStoredEvent> Rows = Collector.Events();
	ASSERT_EQ(Rows.size(), 2u);
	for (const FStoredEvent& Row : Rows)
	{
		EXPECT_EQ(Row.Protocol, ECollectorProtocol::Collector);
		// %7BA%26B%3DC%7D decodes to {A&B=C}. The query has to be split at & and = before it is
		// decoded; the other way round, the ID would fall apart into "{A" and a parameter B.
		EXPECT_EQ(Row.SessionId, "{A&B=C}");
		EXPECT_EQ(Row.AppId, "demo app");
		EXPECT_EQ(Row.AppVersion, "1.0");
		EXPECT_EQ(Row.UserId, "");
		EXPECT_EQ(Row.AppEnvironment, "dev");
		EXPECT_EQ(Row.UploadType, "test");
		// Events of one payload share the ID of the request that brought them.
		EXPECT_EQ(Row.RequestId, Rows[0].RequestId);
	}
	EXPECT_EQ(Rows[0].Event.Name, "LevelStart");
	EXPECT_EQ(Rows[0].Event.DateOffset, "+00:00:02.750");
	// EventName and DateOffset have fields of their own, so only the other members count as
	// attributes. Each value keeps its JSON type: Hard is the boolean true, not the text "true".
	const std::vector<std::pair<std::string, FJson>> Expected = {{"Mode", "test"}, {"Level", "forest \"A\""}, {"Hard", true}};
	EXPECT_EQ(Pairs(Rows[0]), Expected);
	EXPECT_EQ(Rows[1].Event.Name, "LevelEnd");
	EXPECT_EQ(Rows[1].Event.DateOffset, "+00:00:00.125");
	EXPECT_EQ(Collector.Server.GetStats().StoredEvents, 2u);
}

TEST(CollectorProtocolTest, KeepsRepeatedAttributeNamesAndValueKindsInOrder)
{
	FTestCollector Collector;
	// A default attribute and an event attribute of the same name, and two sub-flows of one name.
	const std::string Payload = R"({"Events":[{"EventName":"Flow","DateOffset":"+00:00:00.000","Mode":"a","Mode":"b",)"
								R"("Load":0.5,"Load":1.25,"Count":-3,"Big":18446744073709551615,"Missing":null,"Text":"\u00e9\t"}]})";
	const httplib::Result Result = Collector.Post(Payload);
	ASSERT_TRUE(Result);
	EXPECT_EQ(Result->status, 200) << Result->body;

	const std::vector<FStoredEvent> Rows = Collector.Events();
	ASSERT_EQ(Rows.size(), 1u);
	const std::vector<std::pair<std::string, FJson>> Expected = {{"Mode", "a"}, {"Mode", "b"}, {"Load", 0.5}, {"Load", 1.25}, {"Count", -3},
		{"Big", 18446744073709551615ull}, {"Missing", nullptr}, {"Text", "\xC3\xA9\t"}};
	EXPECT_EQ(Pairs(Rows[0]), Expected);
}

TEST(CollectorProtocolTest, StoresALegacyEventWithItsNumberedAttributes)
{
	FTestCollector Collector;
	std::string Query = "SessionID=%7BS2%7D&AppID=demo&AppVersion=2.0&UserID=player&EventName=Kill";
	// Twelve attributes, so that index 10 sorts after 9 although "AttributeName10" < "AttributeName2".
	const std::vector<std::pair<std::string, std::string>> Attributes = {{"Mode", "test"}, {"Weapon", "axe"}, {"A2", "2"}, {"A3", "3"}, {"A4", "4"},
		{"A5", "5"}, {"A6", "6"}, {"A7", "7"}, {"A8", "8"}, {"A9", "9"}, {"A10", "a b&c"}, {"A11", "true"}};
	for (size_t Index = 0; Index < Attributes.size(); ++Index)
	{
		const std::string Number = std::to_string(Index);
		// Index 0 adds &AttributeName0=Mode&AttributeValue0=test. Values are percent-encoded
		// because "a b&c" at index 10 would otherwise end at its ampersand; the names used here
		// need no encoding.
		Query += "&AttributeName" + Number + "=" + Attributes[Index].first + "&AttributeValue" + Number + "=" +
			httplib::detail::encode_query_param(Attributes[Index].second);
	}

	const httplib::Result Result = Collector.Legacy(Query);
	ASSERT_TRUE(Result);
	EXPECT_EQ(Result->status, 200) << Result->body;

	const std::vector<FStoredEvent> Rows = Collector.Events();
	ASSERT_EQ(Rows.size(), 1u);
	const FStoredEvent& Row = Rows[0];
	EXPECT_EQ(Row.Protocol, ECollectorProtocol::Legacy);
	EXPECT_EQ(Row.SessionId, "{S2}");
	EXPECT_EQ(Row.AppVersion, "2.0");
	EXPECT_EQ(Row.Event.Name, "Kill");
	// The query has no parameter for these three, so they are stored as absent, which is distinct
	// from an empty text.
	EXPECT_FALSE(Row.Event.DateOffset.has_value());
	EXPECT_FALSE(Row.AppEnvironment.has_value());
	EXPECT_FALSE(Row.UploadType.has_value());
	std::vector<std::pair<std::string, FJson>> Expected;
	for (const auto& [Name, Value] : Attributes)
	{
		// The legacy protocol carries every value as text.
		Expected.emplace_back(Name, Value);
	}
	EXPECT_EQ(Pairs(Row), Expected);
}

TEST(CollectorProtocolTest, ReadsTheUrlAloneWhateverTheBodyContentType)
{
	FTestCollector Collector;
	// A form content type makes the HTTP library parse the body as parameters too; those must not
	// count as URL parameters.
	const httplib::Result Result = Collector.Post(PayloadOf({"Ping"}), CollectorQuery, "application/x-www-form-urlencoded");
	ASSERT_TRUE(Result);
	EXPECT_EQ(Result->status, 200) << Result->body;
	EXPECT_EQ(Collector.Server.GetStore().CountEventsByName(), (std::map<std::string, int64>{{"Ping", 1}}));
}

TEST(CollectorProtocolTest, WaitsForEventsThatArriveFromAnotherThread)
{
	FTestCollector Collector;
	// Nothing has been sent yet and the wait may take no time, so the answer is false.
	EXPECT_FALSE(Collector.Server.WaitForEvents(1, std::chrono::milliseconds(0)));
	std::thread Sender([&Collector] { Collector.Post(PayloadOf({"A", "B"})); });
	// An EXPECT, so that a timeout still reaches the join below. Returning early would destroy a
	// joinable std::thread, which ends the whole program.
	EXPECT_TRUE(Collector.Server.WaitForEvents(2, std::chrono::seconds(30)));
	Sender.join();
	EXPECT_EQ(Collector.Server.GetStore().CountEvents(), 2);
}

TEST(CollectorProtocolTest, StoresRequestsFromManyConnectionsAtOnce)
{
	// Each sender opens its next connection while the server may still be closing its last one,
	// so the default limit of 16 leaves room for two connections per sender.
	FTestCollector Collector;
	std::vector<std::thread> Senders;
	// Atomic because eight threads add to it. The senders only count their successes; the main
	// thread checks the total after joining them.
	std::atomic<int> Stored = 0;
	for (int Thread = 0; Thread < 8; ++Thread)
	{
		Senders.emplace_back([&Collector, &Stored] {
			for (int Request = 0; Request < 10; ++Request)
			{
				const httplib::Result Result = Collector.Post(PayloadOf({"A", "B", "C"}));
				// Result is tested first, since a request that failed to connect has no response
				// to read a status from.
				Stored += Result && Result->status == 200 ? 1 : 0;
			}
		});
	}
	for (std::thread& Sender : Senders)
	{
		Sender.join();
	}
	// 8 senders with 10 requests each make 80 requests, and as each payload holds A, B and C once,
	// every name is stored 80 times.
	EXPECT_EQ(Stored, 80);
	EXPECT_EQ(Collector.Server.GetStore().CountRequests(), 80);
	EXPECT_EQ(Collector.Server.GetStore().CountEventsByName(), (std::map<std::string, int64>{{"A", 80}, {"B", 80}, {"C", 80}}));
	// The events of one request stay together, in payload order.
	const std::vector<FStoredEvent> Rows = Collector.Events();
	// Steps through the rows in threes. Rows of two requests mixed together would give something
	// like "ABA" here. The condition adds 2 to Index instead of subtracting it from the size,
	// which would wrap around for an empty list.
	for (size_t Index = 0; Index + 2 < Rows.size(); Index += 3)
	{
		EXPECT_EQ(Rows[Index].Event.Name + Rows[Index + 1].Event.Name + Rows[Index + 2].Event.Name, "ABC");
		EXPECT_EQ(Rows[Index].RequestId, Rows[Index + 2].RequestId);
	}
}

