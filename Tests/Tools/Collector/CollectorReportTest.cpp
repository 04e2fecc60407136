/*
 * Feeds a fixed set of uploads to a collector and compares its text report with the expected text,
 * character for character. SendFixture fills the collector while a test clock supplies the receive
 * times, which is what makes an exact comparison possible. The fixture reaches each section of the
 * report, including a flow known only from its sub-flow and a repeat that must not be counted as a
 * request. Other tests read the session summaries as data and check the report of an empty store.
 */
#include "CollectorReport.h"
#include "CollectorTestClient.h"
#include "TestClock.h"

namespace
{
	// The sub-flow LoadAssets comes before its flow LoadLevel, and they are matched by FlowGUID
	// F1. Round names flow F2, for which there is no Flow event. StartUTC counts seconds since
	// 1970: 1609459200.25 is 2021-01-01T00:00:00.250Z.
	const std::string FlowPayload = R"({"Events":[)"
		R"({"EventName":"LevelStart","DateOffset":"+00:00:03.000","Mode":"test"},)"
		R"({"EventName":"SubFlow","DateOffset":"+00:00:01.500","SchemaVersion":1,"SubFlowGUID":"G1","SubFlowName":"LoadAssets",)"
		R"("FlowGUID":"F1","FlowName":"LoadLevel","ThreadId":7,"StartUTC":1609459200.25,"TimeInSec":0.75,"Success":true},)"
		R"({"EventName":"Flow","DateOffset":"+00:00:01.000","Seed":9,"SchemaVersion":1,"FlowGUID":"F1","FlowName":"LoadLevel","ThreadId":7,)"
		R"("StartUTC":1609459200.0,"Success":true,"WallTimeInSec":1.25,"LoadAssets":0.75,"TotalTimeInSec":0.75},)"
		R"({"EventName":"SubFlow","DateOffset":"+00:00:00.500","SchemaVersion":1,"SubFlowGUID":"G2","SubFlowName":"Round",)"
		R"("FlowGUID":"F2","FlowName":"Match","ThreadId":8,"StartUTC":1609459201.0,"TimeInSec":30.0,"Success":false}]})";

	// Level_1 is a number written as text and Score a real number, which the Kind column of the
	// report has to tell apart.
	const std::string SummaryPayload = R"({"Events":[{"EventName":"SessionSummary","DateOffset":"+00:00:00.000",)"
		R"("DelayedSend":false,"Level_1":"3","Score":42,"SentFrom":"Game","ShutdownType":"Normal"}]})";

	// Two sessions, a flow with its sub-flow, a sub-flow whose flow never arrived, a summary sent
	// twice under one Idempotency-Key, and a legacy event whose name holds a line break; received
	// 1.5 s apart on the test clock.
	void SendFixture(const FTestCollector& Collector, FHostTestClock& Clock)
	{
		ASSERT_EQ(Collector.Post(FlowPayload)->status, 200);
		Clock.Advance(1.5);
		for (int Send = 0; Send < 2; ++Send)
		{
			// The second send is dropped as a repeat, so it adds to neither the requests nor the
			// events.
			ASSERT_EQ(Collector.PostWithKey(SummaryPayload, "{6B29FC40-CA47-1067-B31D-00DD010662DA}")->status, 200);
		}
		// %0A decodes to a line break. The legacy query has no environment, which the report shows
		// as "-".
		ASSERT_EQ(Collector.Legacy("SessionID=S2&AppID=demo&AppVersion=0.9&UserID=guest&EventName=Line%0ABreak&AttributeName0=A&AttributeValue0=1")->status, 200);
	}

	// The totals follow from SendFixture: 4 flow events, 1 summary and 1 legacy event make 6, in 3
	// requests. LoadLevel's time of 1.250 is its WallTimeInSec, not its TotalTimeInSec of 0.75.
	// This is a raw string, so the \n in Line\nBreak is a backslash and an n, which keeps the name
	// on one row.
	const char* const ExpectedReport = R"(Collector report: 6 events in 3 requests from 2 sessions
Repeats dropped: 1 (uploads whose Idempotency-Key was stored before)

Events per name
  Event name      Events  Protocol
  --------------  ------  ---------
  Flow                 1  collector
  LevelStart           1  collector
  Line\nBreak          1  legacy
  SessionSummary       1  collector
  SubFlow              2  collector

Sessions
  Session ID  App ID  Version  User ID  Environment  Events  First received            Last received
  ----------  ------  -------  -------  -----------  ------  ------------------------  ------------------------
  {S1}        demo    1.0      player   dev               5  2021-01-01T12:00:00.000Z  2021-01-01T12:00:01.500Z
  S2          demo    0.9      guest    -                 1  2021-01-01T12:00:01.500Z  2021-01-01T12:00:01.500Z

Flows
  Flow       Sub-flow    Success          Time (s)  Started (UTC)             Session ID
  ---------  ----------  ---------------  --------  ------------------------  ----------
  LoadLevel              true                1.250  2021-01-01T00:00:00.000Z  {S1}
  LoadLevel  LoadAssets  true                0.750  2021-01-01T00:00:00.250Z  {S1}
  Match                  (no flow event)                                      {S1}
  Match      Round       false              30.000  2021-01-01T00:00:01.000Z  {S1}

Session summaries
  1. session {S1} of demo 1.0, user player, received 2021-01-01T12:00:01.500Z
    Attribute     Value   Kind
    ------------  ------  ------
    DelayedSend   false   bool
    Level_1       3       string
    Score         42      number
    SentFrom      Game    string
    ShutdownType  Normal  string
)";
}

TEST(CollectorReportTest, ShowsEventsSessionsFlowsAndSummaries)
{
	// Created before the collector, so that the first upload is already received at 12:00:00.000.
	// Only Advance moves it on.
	FHostTestClock Clock(1000.0, FDateTime(2021, 1, 1, 12, 0, 0));
	FTestCollector Collector;
	SendFixture(Collector, Clock);
	EXPECT_EQ(Collector.Server.RenderReport(), ExpectedReport);

	// Events read without their store (as the demo does) leave the count of resends out.
	std::string WithoutRepeats = ExpectedReport;
	const size_t Line = WithoutRepeats.find("Repeats dropped");
	// Removes the line together with its line break: the length runs from the start of the line to
	// one past the break.
	WithoutRepeats.erase(Line, WithoutRepeats.find('\n', Line) + 1 - Line);
	EXPECT_EQ(FCollectorReport::Render(Collector.Events()), WithoutRepeats);
}

TEST(CollectorReportTest, ListsSessionSummariesWithTheirAttributesInOrder)
{
	FHostTestClock Clock(1000.0, FDateTime(2021, 1, 1, 12, 0, 0));
	FTestCollector Collector;
	SendFixture(Collector, Clock);
	// One summary although it was sent twice, since the repeat never reached the store.
	const std::vector<FCollectorSessionSummary> Summaries = FCollectorReport::ReadSessionSummaries(Collector.Server.GetStore());
	ASSERT_EQ(Summaries.size(), 1u);
	EXPECT_EQ(Summaries[0].SessionId, "{S1}");
	EXPECT_EQ(Summaries[0].ReceivedUtc, "2021-01-01T12:00:01.500Z");
	std::vector<std::string> Names;
	for (const FCollectorAttribute& Attribute : Summaries[0].Attributes)
	{
		Names.push_back(Attribute.Name);
	}
	// EventName and DateOffset are not among the attributes; the rest keep the order of the
	// payload.
	EXPECT_EQ(Names, (std::vector<std::string>{"DelayedSend", "Level_1", "Score", "SentFrom", "ShutdownType"}));
	EXPECT_EQ(Summaries[0].Attributes[0].Value, false);
}

TEST(CollectorReportTest, SaysSoWhenNothingArrived)
{
	FTestCollector Collector;
	// With no events the tables are left out, but the count of repeats stays, because this report
	// is rendered from the server's store.
	EXPECT_EQ(Collector.Server.RenderReport(),
		"Collector report: 0 events in 0 requests from 0 sessions\nRepeats dropped: 0 (uploads whose Idempotency-Key was stored before)\n"
		"\nNothing was received.\n");
}
