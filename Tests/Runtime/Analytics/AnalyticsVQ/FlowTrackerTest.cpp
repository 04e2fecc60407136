// The flow tracker through a real provider that uploads to a loopback server: the events that
// arrive, their order and their attributes.
#include "AnalyticsFlowTracker.h"
#include "AnalyticsVQ.h"
#include "LoopbackServer.h"
#include "TestClock.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <mutex>
#include <thread>

using nlohmann::ordered_json;

namespace
{
	// SetUp joins a real provider to the loopback server and gives it to Tracker. A test then
	// drives Clock and Tracker and judges the result in one of two places: Recorded, filled by the
	// provider's callback and so in recording order, or the request bodies that reached Server.
	// The tests expect each ended flow to arrive as one request holding its sub-flow events
	// followed by the flow event, and that gives the PostCount they pass to EventsOf.
	class FlowTrackerTest : public ::testing::Test
	{
	protected:
		void SetUp() override
		{
			Module.StartupModule();
			FAnalyticsVQ::Config Config;
			Config.APIKeyVQ = TEXT("FlowKey");
			Config.APIServerVQ = Server.BaseUrlText();
			Provider = Module.CreateAnalyticsProvider(Config);
			ASSERT_TRUE(Provider.IsValid());
			Provider->AddEventRecordedCallback([this](const FString& Name, const TArray<FAnalyticsEventAttribute>& Attributes, bool) {
				// The threaded test ends flows and sub-flows from several threads at once, so the
				// list is guarded here and in RecordedInOrder.
				std::lock_guard Guard(RecordedLock);
				const FAnalyticsEventAttribute* Guid = Attributes.FindByPredicate([](const FAnalyticsEventAttribute& A) { return A.GetName() == TEXT("FlowGUID"); });
				// An event without a FlowGUID is kept as its name and a bare colon, so it still
				// shows up in an order comparison.
				Recorded.push_back(Name.ToUTF8() + ":" + (Guid ? Guid->GetValue().ToUTF8() : std::string()));
			});
			Tracker.SetProvider(Provider);
		}

		// Every event of the first PostCount collector requests, in the order they were sent.
		ordered_json EventsOf(size_t PostCount)
		{
			// EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and
			// this method returns one. After a timeout the test goes on with what has arrived, so
			// callers assert the size before indexing where a short array is possible.
			EXPECT_TRUE(Server.WaitForRequests(PostCount));
			ordered_json All = ordered_json::array();
			for (const FCapturedRequest& Request : Server.Requests())
			{
				// Kept in a variable: a loop over a member of a temporary would outlive it.
				const ordered_json Payload = ordered_json::parse(Request.Body);
				for (const ordered_json& Event : Payload["Events"])
				{
					All.push_back(Event);
				}
			}
			return All;
		}

		static std::vector<std::string> KeysOf(const ordered_json& Event)
		{
			std::vector<std::string> Keys;
			// ordered_json iterates in the order of the text, so comparing these keys also checks
			// the order in which the attributes were written; plain nlohmann::json would sort
			// them.
			for (auto It = Event.begin(); It != Event.end(); ++It)
			{
				Keys.push_back(It.key());
			}
			return Keys;
		}

		// "EventName:FlowGUID" of every event in the order the provider recorded them; requests
		// in flight at once may reach the server in another order.
		std::vector<std::string> RecordedInOrder()
		{
			std::lock_guard Guard(RecordedLock);
			return Recorded;
		}

		std::mutex RecordedLock;
		std::vector<std::string> Recorded;
		// Members are destroyed in reverse order, so the clock, the lock and the list outlive the
		// provider and the tracker below.
		FHostTestClock Clock{ 1000.0, FDateTime(2021, 1, 1) };
		FLoopbackServer Server;
		FAnalyticsVQ Module;
		TSharedPtr<IAnalyticsProviderVQ> Provider;
		// Declared last so that it is destroyed first: a tracker ends its open flows on
		// destruction, and the provider, module and server must still be there for that.
		FAnalyticsFlowTracker Tracker;
	};
}

TEST_F(FlowTrackerTest, FlowWithTwoOpenSubFlowsReportsThemFirstAndSumsTheirTimes)
{
	const FGuid Flow = Tracker.StartFlow(FName(TEXT("LoadLevel")));
	Clock.Advance(0.5);
	// No flow is named here, so the sub-flow joins the one already open; Audio below names the
	// same flow by GUID.
	Tracker.StartSubFlow(FName(TEXT("Textures")));
	Clock.Advance(1.0);
	Tracker.StartSubFlow(FName(TEXT("Audio")), Flow);
	Clock.Advance(2.0);
	// Neither sub-flow was ended by hand. Ending the flow ends both, and they take over its
	// success value.
	ASSERT_TRUE(Tracker.EndFlow(FName(TEXT("LoadLevel")), true, { FAnalyticsEventAttribute(TEXT("Map"), TEXT("forest")) }));

	const ordered_json Events = EventsOf(1);
	ASSERT_EQ(Events.size(), 3u);
	EXPECT_EQ(Events[0]["EventName"], "SubFlow");
	EXPECT_EQ(Events[0]["SubFlowName"], "Textures");
	EXPECT_EQ(Events[0]["Success"], true);
	// Textures opens at 0.5 s, Audio at 1.5 s and the flow ends at 3.5 s, which gives 3.0 s and
	// 2.0 s.
	EXPECT_DOUBLE_EQ(Events[0]["TimeInSec"].get<double>(), 3.0);
	EXPECT_EQ(Events[1]["SubFlowName"], "Audio");
	EXPECT_DOUBLE_EQ(Events[1]["TimeInSec"].get<double>(), 2.0);
	EXPECT_EQ(KeysOf(Events[0]), (std::vector<std::string>{ "EventName", "DateOffset", "SchemaVersion", "SubFlowGUID", "SubFlowName",
		"FlowGUID", "FlowName", "ThreadId", "StartUTC", "TimeInSec", "Success" }));

	const ordered_json& FlowEvent = Events[2];
	// The caller's Map comes ahead of the tracker's own attributes, and each sub-flow adds its
	// time under its own name between the wall time and the total.
	EXPECT_EQ(KeysOf(FlowEvent), (std::vector<std::string>{ "EventName", "DateOffset", "Map", "SchemaVersion", "FlowGUID", "FlowName",
		"ThreadId", "StartUTC", "Success", "WallTimeInSec", "Textures", "Audio", "TotalTimeInSec" }));
	EXPECT_EQ(FlowEvent["EventName"], "Flow");
	EXPECT_EQ(FlowEvent["FlowGUID"], Flow.ToString(EGuidFormats::Digits).ToUTF8());
	EXPECT_EQ(Events[0]["FlowGUID"], FlowEvent["FlowGUID"]);
	// Midnight of 1 January 2021 in Unix seconds, the UTC time the fixture's clock starts with.
	EXPECT_EQ(FlowEvent["StartUTC"], 1609459200.0);
	EXPECT_DOUBLE_EQ(FlowEvent["WallTimeInSec"].get<double>(), 3.5);
	// The total adds the sub-flow times, 3.0 + 2.0, so overlapping sub-flows can take it past the
	// wall time of 3.5.
	EXPECT_DOUBLE_EQ(FlowEvent["TotalTimeInSec"].get<double>(), 5.0);
	EXPECT_EQ(FlowEvent["ThreadId"], FPlatformTLS::GetCurrentThreadId());
}

TEST_F(FlowTrackerTest, EndingTwiceRecordsOnce)
{
	const FGuid Flow = Tracker.StartFlow(FName(TEXT("Match")));
	const FGuid SubFlow = Tracker.StartSubFlow(FName(TEXT("Round")));
	EXPECT_TRUE(Tracker.EndSubFlow(SubFlow, false, { FAnalyticsEventAttribute(TEXT("Kills"), 3) }));
	// An ended sub-flow is still known while its flow is open, so the second call returns true,
	// but it records nothing and does not replace the first result. A flow is forgotten once
	// ended, hence the false for its second end.
	EXPECT_TRUE(Tracker.EndSubFlow(SubFlow, true));
	EXPECT_TRUE(Tracker.EndFlow(Flow));
	EXPECT_FALSE(Tracker.EndFlow(Flow));
	EXPECT_FALSE(Tracker.EndFlow(FGuid()));
	EXPECT_FALSE(Tracker.EndSubFlow(FGuid()));

	const ordered_json Events = EventsOf(1);
	ASSERT_EQ(Events.size(), 2u);
	EXPECT_EQ(Events[0]["Success"], false);
	EXPECT_EQ(Events[0]["Kills"], 3);
	// The flow event carries the attributes the sub-flow ended with.
	EXPECT_EQ(Events[1]["Kills"], 3);
	// A sub-flow's time is stored under its name; the clock never moves in this test, so it is
	// zero.
	EXPECT_EQ(Events[1]["Round"], 0.0);
}

TEST_F(FlowTrackerTest, NamesReusedAcrossFlows)
{
	const FGuid Older = Tracker.StartFlow(FName(TEXT("Menu")));
	const FGuid Newer = Tracker.StartFlow(FName(TEXT("Menu")));
	const FGuid OlderX = Tracker.StartSubFlow(FName(TEXT("X")), Older);
	const FGuid NewerX = Tracker.StartSubFlow(FName(TEXT("X")), Newer);
	// NewerX is the GUID of a sub-flow, not of a flow, so it is refused as a parent, just like the
	// unknown GUID below.
	EXPECT_FALSE(Tracker.StartSubFlow(FName(TEXT("Nested")), NewerX).IsValid()) << "sub-flows do not nest";
	EXPECT_FALSE(Tracker.StartSubFlow(FName(TEXT("Y")), FGuid(1, 2, 3, 4)).IsValid());

	// Ending the older flow removes the name entry X, though the newer flow's X is still open.
	EXPECT_TRUE(Tracker.EndFlow(Older));
	EXPECT_FALSE(Tracker.EndSubFlow(FName(TEXT("X"))));
	// The GUID still finds the sub-flow after its name entry has gone.
	EXPECT_TRUE(Tracker.EndSubFlow(NewerX));
	// And the name entry of "Menu" went with it, though the newer flow is open.
	EXPECT_FALSE(Tracker.EndFlow(FName(TEXT("menu"))));
	// Without an argument the newest open flow is ended; here only Newer is left, and after it
	// there is nothing to end.
	EXPECT_TRUE(Tracker.EndFlow());
	EXPECT_FALSE(Tracker.EndFlow());
	(void)OlderX;

	// The two flows travel in separate requests, so the order is checked on the recorded list and
	// only the number of events on the server.
	EXPECT_EQ(RecordedInOrder(), (std::vector<std::string>{ "SubFlow:" + Older.ToString().ToUTF8(), "Flow:" + Older.ToString().ToUTF8(),
		"SubFlow:" + Newer.ToString().ToUTF8(), "Flow:" + Newer.ToString().ToUTF8() }));
	EXPECT_EQ(EventsOf(2).size(), 4u);
}

TEST_F(FlowTrackerTest, SubFlowAttributesDoNotDuplicateFlowAttributes)
{
	Tracker.StartFlow(FName(TEXT("Boss")));
	const FGuid SubFlow = Tracker.StartSubFlow(FName(TEXT("Phase")));
	// flowNAME equals the flow's own FlowName when case is ignored, so it must not reach the flow
	// event, while Damage is new there and is carried over.
	Tracker.EndSubFlow(SubFlow, true, { FAnalyticsEventAttribute(TEXT("flowNAME"), TEXT("impostor")), FAnalyticsEventAttribute(TEXT("Damage"), 12) });
	Tracker.EndFlow(FName(TEXT("Boss")));

	const ordered_json Flow = EventsOf(1)[1];
	const std::vector<std::string> Keys = KeysOf(Flow);
	// Counting both spellings catches a second key that differs only in case.
	EXPECT_EQ(std::count(Keys.begin(), Keys.end(), "FlowName") + std::count(Keys.begin(), Keys.end(), "flowNAME"), 1);
	EXPECT_EQ(Flow["FlowName"], "Boss");
	EXPECT_EQ(Flow["Damage"], 12);
}

TEST_F(FlowTrackerTest, InvalidSubFlowNamesKeepTheirTimeUnderAPrefixedName)
{
	Tracker.StartFlow(FName(TEXT("Odd")));
	// EventName and DateOffset are keys each event already has, so a sub-flow time under the same
	// name would make a duplicate key. The prefix avoids that and also gives the empty name a
	// usable key.
	Tracker.StartSubFlow(FName(TEXT("EventName")));
	Tracker.StartSubFlow(FName(TEXT("dateoffset")));
	Tracker.StartSubFlow(FName());
	Clock.Advance(1.0);
	ASSERT_TRUE(Tracker.EndFlow());

	const ordered_json Flow = EventsOf(1)[3];
	EXPECT_EQ(Flow["EventName"], "Flow");
	EXPECT_EQ(Flow["SubFlow_EventName"], 1.0);
	// Names are interned ignoring case, so the text may carry another case of the same name.
	EXPECT_EQ(Flow.contains("SubFlow_dateoffset") ? Flow["SubFlow_dateoffset"] : Flow["SubFlow_DateOffset"], 1.0);
	EXPECT_EQ(Flow["SubFlow_"], 1.0);
	// Three sub-flows were open for the same second, so their sum is 3.0.
	EXPECT_EQ(Flow["TotalTimeInSec"], 3.0);
}

TEST_F(FlowTrackerTest, EndSessionEndsOpenFlowsNewestFirstAsFailures)
{
	const FGuid First = Tracker.StartFlow(FName(TEXT("A")));
	const FGuid Second = Tracker.StartFlow(FName(TEXT("B")));
	const FGuid Third = Tracker.StartFlow(FName(TEXT("C")));
	Tracker.EndSession();

	EXPECT_EQ(RecordedInOrder(), (std::vector<std::string>{ "Flow:" + Third.ToString().ToUTF8(), "Flow:" + Second.ToString().ToUTF8(),
		"Flow:" + First.ToString().ToUTF8() }));
	// The three requests may arrive in any order, so only what the events have in common is
	// checked here.
	const ordered_json Events = EventsOf(3);
	ASSERT_EQ(Events.size(), 3u);
	for (const ordered_json& Event : Events)
	{
		EXPECT_EQ(Event["Success"], false);
	}
	// The provider is gone: a later flow records nothing.
	Tracker.StartFlow(FName(TEXT("D")));
	EXPECT_TRUE(Tracker.EndFlow());
	// The fixture still holds the provider, so it can be flushed to push out an event that was
	// recorded after all, before the requests are counted.
	Provider->FlushEvents();
	EXPECT_EQ(Server.RequestCount(), 3u);
}

TEST_F(FlowTrackerTest, DestroyingATrackerEndsItsOpenFlows)
{
	{
		// The arguments are the flow and sub-flow event names followed by their schema versions,
		// as the checks below show.
		FAnalyticsFlowTracker Scoped(TEXT("Job"), TEXT("Step"), 7, 9);
		Scoped.SetProvider(Provider);
		Scoped.StartFlow(FName(TEXT("Upload")));
		// Nothing is ended by hand: leaving the block destroys the tracker, which must end the
		// sub-flow and then the flow as a failure.
		Scoped.StartSubFlow(FName(TEXT("Compress")));
	}
	const ordered_json Events = EventsOf(1);
	ASSERT_EQ(Events.size(), 2u);
	EXPECT_EQ(Events[0]["EventName"], "Step");
	EXPECT_EQ(Events[0]["SchemaVersion"], 9);
	EXPECT_EQ(Events[1]["EventName"], "Job");
	EXPECT_EQ(Events[1]["SchemaVersion"], 7);
	EXPECT_EQ(Events[1]["Success"], false);
}

// The tracker may be the only owner of its provider: one made by the factory in the call itself.
TEST_F(FlowTrackerTest, TakesAProviderStraightFromTheFactory)
{
	FAnalyticsVQ::Config Config;
	Config.APIKeyVQ = TEXT("FactoryKey");
	Config.APIServerVQ = Server.BaseUrlText();
	FAnalyticsFlowTracker Own;
	Own.SetProvider(Module.CreateAnalyticsProvider(Config));
	Own.StartFlow(FName(TEXT("Boot")));
	EXPECT_TRUE(Own.EndFlow());
	const ordered_json Events = EventsOf(1);
	ASSERT_EQ(Events.size(), 1u);
	EXPECT_EQ(Events[0]["EventName"], "Flow");
	EXPECT_EQ(Events[0]["FlowName"], "Boot");
	// The fixture's provider uses FlowKey, so this key proves that the request came from the
	// tracker's own provider.
	EXPECT_EQ(Server.Requests()[0].Param("AppID"), "FactoryKey");

	// Null drops (here: destroys) the provider; flows are still tracked and end with nothing recorded.
	Own.SetProvider(nullptr);
	Own.StartFlow(FName(TEXT("Menu")));
	EXPECT_TRUE(Own.EndFlow());
	EXPECT_EQ(Server.RequestCount(), 1u);
}

TEST_F(FlowTrackerTest, ThreadsStartAndEndSubFlowsWhileTheTickerThreadEndsFlows)
{
	constexpr int Workers = 4;
	constexpr int FlowsPerWorker = 25;
	std::atomic<int> SubFlowsStarted = 0;
	std::atomic<int> Running = Workers;
	std::vector<std::thread> Threads;
	for (int Worker = 0; Worker < Workers; ++Worker)
	{
		// Worker is copied because the loop changes it while threads run; the captured references
		// stay valid because the threads are joined before this function returns.
		Threads.emplace_back([&, Worker]() {
			for (int Index = 0; Index < FlowsPerWorker; ++Index)
			{
				const FGuid Flow = Tracker.StartFlow(FName(*FString::Printf(TEXT("Flow%d"), Worker)));
				const FGuid SubFlow = Tracker.StartSubFlow(FName(TEXT("Part")), Flow);
				// The main thread may end the flow between the two starts, and the sub-flow is
				// then refused. Only accepted ones are counted.
				if (SubFlow.IsValid())
				{
					++SubFlowsStarted;
					Tracker.EndSubFlow(SubFlow, true);
				}
			}
			--Running;
		});
	}
	int FlowsEnded = 0;
	while (Running > 0)
	{
		FlowsEnded += Tracker.EndFlow() ? 1 : 0;
	}
	for (std::thread& Thread : Threads)
	{
		Thread.join();
	}
	// Once the workers are joined no new flow can appear, so this drains what the loop above left
	// open.
	while (Tracker.EndFlow())
	{
		++FlowsEnded;
	}
	Provider->BlockUntilFlushed(10.0f);
	EXPECT_EQ(FlowsEnded, Workers * FlowsPerWorker);

	int FlowEvents = 0;
	int SubFlowEvents = 0;
	for (const FCapturedRequest& Request : Server.Requests())
	{
		const ordered_json Payload = ordered_json::parse(Request.Body);
		for (const ordered_json& Event : Payload["Events"])
		{
			(Event["EventName"] == "Flow" ? FlowEvents : SubFlowEvents) += 1;
		}
	}
	EXPECT_EQ(FlowEvents, Workers * FlowsPerWorker);
	// Whether the worker or the end of the flow closed a sub-flow, it must have been reported
	// exactly once.
	EXPECT_EQ(SubFlowEvents, SubFlowsStarted.load());
}

TEST_F(FlowTrackerTest, ClockStepsNeitherRepeatEventsNorMakeTimesNegative)
{
	// Between start and end: the UTC clock moves by UtcStep while the monotonic clock moves by
	// MonotonicStep (a test clock may even be set back, which the real one never is).
	struct { const char* Name; double UtcStep; double MonotonicStep; double Expected; } Cases[] = {
		{ "UTC back 10 s", -10.0, 2.0, 2.0 },
		{ "UTC forward a day", 86400.0, 2.0, 2.0 },
		{ "UTC back, no time passed", -10.0, 0.0, 0.0 },
		{ "monotonic set back", 0.0, -5.0, 0.0 },
	};
	size_t Posts = 0;
	for (const auto& Case : Cases)
	{
		SCOPED_TRACE(Case.Name);
		const FDateTime Start = Clock.GetUtc();
		const FGuid Flow = Tracker.StartFlow(FName(TEXT("Match")));
		const FGuid SubFlow = Tracker.StartSubFlow(FName(TEXT("Round")));
		Clock.SetUtc(Start + FTimespan::FromSeconds(Case.UtcStep));
		Clock.SetSeconds(Clock.GetSeconds() + Case.MonotonicStep);
		// Ending by name keeps succeeding while the flow is open, yet only the first call may
		// record, which the size check below confirms.
		for (int32 Repeat = 0; Repeat < 3; ++Repeat)
		{
			EXPECT_TRUE(Tracker.EndSubFlow(FName(TEXT("Round"))));
		}
		EXPECT_TRUE(Tracker.EndSubFlow(SubFlow));
		EXPECT_TRUE(Tracker.EndFlow(Flow));
		EXPECT_FALSE(Tracker.EndFlow(Flow));

		// The server keeps the requests of earlier cases, so the events pile up: the second case
		// waits for 2 requests, expects 4 events and reads indexes 2 and 3.
		const ordered_json All = EventsOf(++Posts);
		ASSERT_EQ(All.size(), 2 * Posts);
		const ordered_json& SubFlowEvent = All[2 * Posts - 2];
		const ordered_json& FlowEvent = All[2 * Posts - 1];
		EXPECT_EQ(SubFlowEvent["EventName"], "SubFlow");
		EXPECT_EQ(FlowEvent["EventName"], "Flow");
		EXPECT_DOUBLE_EQ(SubFlowEvent["TimeInSec"].get<double>(), Case.Expected);
		EXPECT_DOUBLE_EQ(FlowEvent["WallTimeInSec"].get<double>(), Case.Expected);
		EXPECT_DOUBLE_EQ(FlowEvent["Round"].get<double>(), Case.Expected);
		EXPECT_DOUBLE_EQ(FlowEvent["TotalTimeInSec"].get<double>(), Case.Expected);
		// The start stamps stay those of the UTC clock at the start.
		const double StartUtc = double(Start.GetTicks() - FDateTime::UnixEpochTicks) / 10000000.0;
		// Ticks are 100 ns long, so 10,000,000 of them make a second.
		EXPECT_DOUBLE_EQ(SubFlowEvent["StartUTC"].get<double>(), StartUtc);
		EXPECT_DOUBLE_EQ(FlowEvent["StartUTC"].get<double>(), StartUtc);
		// Puts the next case an hour after this one's start, whatever the step was, so each case
		// has its own start stamp.
		Clock.SetUtc(Start + FTimespan::FromSeconds(3600.0));
	}
}
