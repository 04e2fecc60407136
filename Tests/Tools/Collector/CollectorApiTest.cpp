/*
 * Drives a collector over real HTTP and checks what its JSON API, request log and web page give
 * back. Most checks rest on one fixture: SendFixture posts two sessions under a test clock, and
 * GetJson fetches and parses the answers, so that times and counts can be compared exactly. The
 * remaining tests send their own small payloads to look at refusals, logging and the page.
 */
#include "CollectorJson.h"
#include "CollectorTestClient.h"
#include "LogCapture.h"
#include "TestClock.h"

namespace
{
	using FJson = nlohmann::json;

	// Four events, chosen for their edge cases: the sub-flow G1 comes before its flow F1, the
	// sub-flow G2 names a flow F2 that has no event of its own, and Note carries the attribute A
	// twice. The pieces join into one string without line breaks, which must come back byte for
	// byte as the stored payload.
	const std::string FlowPayload = R"({"Events":[)"
		R"({"EventName":"SubFlow","DateOffset":"+00:00:02.500","SubFlowGUID":"G1","SubFlowName":"LoadAssets","FlowGUID":"F1","FlowName":"LoadLevel",)"
		R"("StartUTC":1609459200.25,"TimeInSec":0.75,"Success":true},)"
		R"({"EventName":"Flow","DateOffset":"+00:00:01.000","FlowGUID":"F1","FlowName":"LoadLevel","StartUTC":1609459200.0,"Success":true,"WallTimeInSec":1.25},)"
		R"({"EventName":"SubFlow","DateOffset":"+00:00:00.500","SubFlowGUID":"G2","SubFlowName":"Round","FlowGUID":"F2","FlowName":"Match",)"
		R"("StartUTC":1609459201.0,"TimeInSec":30.0,"Success":false},)"
		R"({"EventName":"Note","DateOffset":"+00:00:00.000","A":"x","A":2}]})";
	// The zero offset makes the recorded time equal the arrival time.
	const std::string SummaryPayload = R"({"Events":[{"EventName":"SessionSummary","DateOffset":"+00:00:00.000","Score":42,"SentFrom":"Game"}]})";
	const std::string LegacyQuery = "SessionID=S2&AppID=demo&AppVersion=0.9&UserID=guest&EventName=Hello";

	// Sends the fixture: a session "{S1}" of two requests (the second sent twice under one key) and
	// a legacy session "S2", received 1.5 s apart on the test clock.
	void SendFixture(const FTestCollector& Collector, FHostTestClock& Clock)
	{
		// An ASSERT that fails here returns from this helper only; the calling test goes on to its
		// own checks.
		ASSERT_EQ(Collector.Post(FlowPayload)->status, 200);
		Clock.Advance(1.5);
		for (int Send = 0; Send < 2; ++Send)
		{
			// The second send is answered with 200 like the first but adds nothing, so {S1} ends
			// with 4 + 1 = 5 events, 2 requests and 1 dropped repeat.
			ASSERT_EQ(Collector.PostWithKey(SummaryPayload, "{6B29FC40-CA47-1067-B31D-00DD010662DA}")->status, 200);
		}
		ASSERT_EQ(Collector.Legacy(LegacyQuery)->status, 200);
	}

	// Checks the status and content type of an answer and returns its parsed body, or a null value
	// when no answer came. It uses EXPECT throughout, because ASSERT cannot be used in a function
	// that returns a value.
	FJson GetJson(const FTestCollector& Collector, const std::string& Path, int ExpectedStatus)
	{
		const httplib::Result Result = Collector.MakeClient().Get(Path.c_str());
		EXPECT_TRUE(Result) << Path;
		if (!Result)
		{
			return nullptr;
		}
		EXPECT_EQ(Result->status, ExpectedStatus) << Path << ": " << Result->body;
		EXPECT_EQ(Result->get_header_value("Content-Type"), "application/json; charset=utf-8");
		return FJson::parse(Result->body);
	}
}

TEST(CollectorApiTest, ListsSessionsWithTheirCountsAndTheDeliveryHealth)
{
	// Set before the collector starts and destroyed after it, so both arrivals fall on known
	// times: 12:00:00.000 for the first post and 12:00:01.500 for the rest.
	FHostTestClock Clock(1000.0, FDateTime(2021, 1, 1, 12, 0, 0));
	FTestCollector Collector;
	SendFixture(Collector, Clock);

	// The delivery totals add up the sessions: 2 + 1 requests and 5 + 1 events, with the repeat
	// counted apart. The legacy query names no environment, hence the null for S2.
	const FJson Expected = FJson::parse(R"({"sessions":[
		{"session_id":"{S1}","app_id":"demo","app_version":"1.0","user_id":"player","app_environment":"dev","events":5,"requests":2,
		 "repeats_dropped":1,"first_received":"2021-01-01T12:00:00.000Z","last_received":"2021-01-01T12:00:01.500Z"},
		{"session_id":"S2","app_id":"demo","app_version":"0.9","user_id":"guest","app_environment":null,"events":1,"requests":1,
		 "repeats_dropped":0,"first_received":"2021-01-01T12:00:01.500Z","last_received":"2021-01-01T12:00:01.500Z"}],
		"delivery":{"requests":3,"events":6,"repeats_dropped":1,"refused":{}}})");
	// Comparing parsed values ignores the order of keys but not that of the sessions, and a field
	// too many or too few fails.
	EXPECT_EQ(GetJson(Collector, "/api/sessions", 200), Expected);
}

TEST(CollectorApiTest, ShowsOneSessionsEventsFlowsSummaryAndPayloads)
{
	FHostTestClock Clock(1000.0, FDateTime(2021, 1, 1, 12, 0, 0));
	FTestCollector Collector;
	SendFixture(Collector, Clock);

	// The ID is matched without regard to ASCII case, and arrives percent-encoded.
	const FJson Session = GetJson(Collector, "/api/sessions/%7Bs1%7D", 200);
	// Subscripting a constant null value by name throws, so a failed fetch ends the test here with
	// a plain message.
	ASSERT_TRUE(Session.is_object());
	EXPECT_EQ(Session["session"]["session_id"], "{S1}");
	EXPECT_EQ(Session["session"]["events"], 5);

	// Arrival order; recorded time is the arrival less the date offset; attributes as they came,
	// a repeated name included.
	const FJson& Events = Session["events"];
	// Stops before the loop when events are missing, since indexing a constant JSON array past its
	// end is undefined.
	ASSERT_EQ(Events.size(), 5u);
	const char* const Names[] = {"SubFlow", "Flow", "SubFlow", "Note", "SessionSummary"};
	// The first post arrived at 12:00:00.000, so an offset of 2.5 s gives 11:59:57.500. The times
	// do not rise with the offsets' order by chance: the list is in arrival order, not sorted by
	// these values.
	const char* const Recorded[] = {"2021-01-01T11:59:57.500Z", "2021-01-01T11:59:59.000Z", "2021-01-01T11:59:59.500Z", "2021-01-01T12:00:00.000Z",
		"2021-01-01T12:00:01.500Z"};
	for (size_t Index = 0; Index < 5; ++Index)
	{
		EXPECT_EQ(Events[Index]["name"], Names[Index]) << Index;
		EXPECT_EQ(Events[Index]["recorded_utc"], Recorded[Index]) << Index;
	}
	// Attributes are pairs in an array because a JSON object could not keep both values of A.
	EXPECT_EQ(Events[3]["attributes"], FJson::parse(R"([["A","x"],["A",2]])"));
	EXPECT_EQ(Events[4]["received_utc"], "2021-01-01T12:00:01.500Z");
	EXPECT_NE(Events[0]["request_id"], Events[4]["request_id"]);

	// The flow with its sub-flow, and a sub-flow whose flow never arrived under an empty flow.
	EXPECT_EQ(Session["flows"], FJson::parse(R"([
		{"name":"LoadLevel","guid":"F1","start_utc":"2021-01-01T00:00:00.000Z","seconds":1.25,"success":true,"sub_flows":[
			{"name":"LoadAssets","guid":"G1","start_utc":"2021-01-01T00:00:00.250Z","seconds":0.75,"success":true,"sub_flows":[]}]},
		{"name":"Match","guid":"F2","start_utc":null,"seconds":null,"success":null,"sub_flows":[
			{"name":"Round","guid":"G2","start_utc":"2021-01-01T00:00:01.000Z","seconds":30.0,"success":false,"sub_flows":[]}]}])"));
	// The summary leaves out EventName and DateOffset and keeps the other attributes in order.
	EXPECT_EQ(Session["summary"], FJson::parse(R"([["Score",42],["SentFrom","Game"]])"));

	// Two payloads, not three: the repeated send is not kept.
	ASSERT_EQ(Session["payloads"].size(), 2u);
	EXPECT_EQ(Session["payloads"][0]["body"], FlowPayload);
	EXPECT_EQ(Session["payloads"][0]["protocol"], "collector");
	EXPECT_EQ(Session["payloads"][0]["events"], 4);
	EXPECT_EQ(Session["payloads"][1]["body"], SummaryPayload);

	// The legacy protocol sends no ages, and its request is kept as its target.
	const FJson Legacy = GetJson(Collector, "/api/sessions/S2", 200);
	EXPECT_EQ(Legacy["events"][0]["recorded_utc"], nullptr);
	EXPECT_EQ(Legacy["summary"], nullptr);
	EXPECT_EQ(Legacy["payloads"][0]["body"], "/SendEvent.1?" + LegacyQuery);

	const FJson Unknown = GetJson(Collector, "/api/sessions/%7BS3%7D", 404);
	EXPECT_TRUE(Unknown["error"].is_string());
}

TEST(CollectorApiTest, CountsRefusedRequestsByReason)
{
	// The limit of 256 bytes lies below the 300-character event name but above the other payloads,
	// so only the second post is too large.
	FCollectorSettings Settings;
	Settings.MaxBodyBytes = 256;
	Settings.Faults.FailEvery = 2;
	FTestCollector Collector(Settings);
	EXPECT_EQ(Collector.Post(R"({"Events":{}})")->status, 400);
	EXPECT_EQ(Collector.Post(PayloadOf({std::string(300, 'x')}))->status, 413);
	// With every second request failing, a 503 here and a 200 next mean that just one of the two
	// refused posts took a place in the fault count: this post is then number 2 and the next one
	// number 3.
	EXPECT_EQ(Collector.Post(PayloadOf({"Failed"}))->status, 503);
	EXPECT_EQ(Collector.Post(PayloadOf({"Stored"}))->status, 200);

	// The refused posts leave the request and event totals at 1, including the well-formed one
	// that failed on purpose.
	const FJson Delivery = GetJson(Collector, "/api/sessions", 200)["delivery"];
	EXPECT_EQ(Delivery, FJson::parse(R"({"requests":1,"events":1,"repeats_dropped":0,
		"refused":{"bad request":1,"too large":1,"injected failure":1}})"));
}

TEST(CollectorApiTest, LogsALinePerRequestWithoutIdentifiers)
{
	FCollectorSettings Settings;
	Settings.bLogRequests = true;
	// Declared before the collector so that it still records while the collector shuts down.
	FLogCapture Log;
	FTestCollector Collector(Settings);
	ASSERT_EQ(Collector.Post(PayloadOf({"A", "B"}))->status, 200);
	GetJson(Collector, "/api/sessions/%7BS1%7D", 200);
	ASSERT_EQ(Collector.MakeClient().Get("/nowhere")->status, 404);
	// A line is written once its answer has gone out; Stop waits for every connection to end.
	Collector.Server.Stop();

	EXPECT_TRUE(Log.Contains(TEXT("LogCollector: POST /datavane/api/v1/public/data: 2 events stored, status 200"))) << Log.Dump();
	// The session ID in the path is replaced by dots, while an unknown path such as /nowhere is
	// logged in full.
	EXPECT_TRUE(Log.Contains(TEXT("LogCollector: GET /api/sessions/...: 0 events stored, status 200"))) << Log.Dump();
	EXPECT_TRUE(Log.Contains(TEXT("LogCollector: GET /nowhere: 0 events stored, status 404"))) << Log.Dump();
	EXPECT_FALSE(Log.Contains(TEXT("S1"))) << Log.Dump();
	// This is the user ID that the posts carry, as the session list in the first test shows.
	EXPECT_FALSE(Log.Contains(TEXT("player"))) << Log.Dump();

	// Without the setting, nothing per request.
	FLogCapture Quiet;
	FTestCollector Silent;
	ASSERT_EQ(Silent.Post(PayloadOf({"A"}))->status, 200);
	Silent.Server.Stop();
	// Quiet began recording after the first collector had stopped, so that collector's lines are
	// in Log alone.
	EXPECT_EQ(Quiet.Count(TEXT("events stored, status")), 0) << Quiet.Dump();
}

TEST(CollectorApiTest, ServesThePageWithAPolicyAndNoOutsideSources)
{
	FTestCollector Collector;
	for (const char* Path : {"/", "/page.js", "/page.css"})
	{
		const httplib::Result Result = Collector.MakeClient().Get(Path);
		ASSERT_TRUE(Result) << Path;
		EXPECT_EQ(Result->status, 200) << Path;
		// This rule lets scripts load from the page's own server, which is why the page has to
		// fetch /page.js through a tag, as checked below.
		EXPECT_NE(Result->get_header_value("Content-Security-Policy").find("script-src 'self'"), std::string::npos) << Path;
		EXPECT_EQ(Result->body.find("http://"), std::string::npos) << Path;
		EXPECT_EQ(Result->body.find("https://"), std::string::npos) << Path;
		// Event names and attributes come from clients, and innerHTML would parse such text as
		// markup. The search covers the whole file, so even a mention in a comment fails.
		EXPECT_EQ(Result->body.find("innerHTML"), std::string::npos) << Path;
	}
	EXPECT_NE(Collector.MakeClient().Get("/")->body.find("<script src=\"/page.js\"></script>"), std::string::npos);
}
