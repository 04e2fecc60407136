/*
 * Checks the event cache down to the byte: events enter through AddToCache and gather in one JSON
 * payload under construction, which QueueFlush or an event that might overflow it moves to a
 * queue. FlushCache and FlushCacheUTF8 then hand payloads out oldest first, taking the one under
 * construction once the queue is empty. The fixture's clock moves only when a test moves it, which
 * makes event ages, flush times and the warning's one-minute limit exact. Console variables, log
 * verbosity, the configuration file's path and the warning limit belong to the process, so tests
 * that change them restore or reset them.
 */
#include "AnalyticsProviderVQEventCache.h"

#include "ConfigCache.h"
#include "ConsoleManager.h"
#include "LogCapture.h"
#include "LogRateLimit.h"
#include "TempDir.h"
#include "TestClock.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>
#include <optional>
#include <thread>
#include <vector>

namespace
{
	std::string Text(const TArray<uint8>& Payload)
	{
		// The payload is a counted byte array, so the length is passed along rather than relying
		// on a terminating NUL.
		return std::string(reinterpret_cast<const char*>(Payload.GetData()), size_t(Payload.Num()));
	}

	std::vector<std::string> EventNames(const std::string& Payload)
	{
		// Doubles as a validity check: parse throws on malformed JSON and at throws on a missing
		// key, so a damaged payload fails the test instead of yielding a short list.
		std::vector<std::string> Names;
		const nlohmann::json Parsed = nlohmann::json::parse(Payload);
		for (const nlohmann::json& Event : Parsed.at("Events"))
		{
			Names.push_back(Event.at("EventName").get<std::string>());
		}
		return Names;
	}

	// Sets a console variable for one scope and puts the old value back.
	class FScopedConsoleValue
	{
	public:
		FScopedConsoleValue(const TCHAR* Name, const TCHAR* Value)
			: Variable(IConsoleManager::Get().FindConsoleVariable(Name))
		{
			HOST_CHECK(Variable != nullptr);
			// Nine significant digits are enough to bring a float back exactly, so a default such
			// as 0.001 survives the trip through text. The test that checks the registered
			// defaults depends on this when it runs after others in the same process.
			Old = FString::Printf(TEXT("%.9g"), Variable->GetFloat());
			Variable->Set(Value);
		}
		~FScopedConsoleValue() { Variable->Set(*Old); }

	private:
		IConsoleVariable* Variable;
		FString Old;
	};

	// Sets the verbosity of LogAnalytics for one scope. The old level is read in the initialiser,
	// before the body changes it, so scopes may nest and unwind in reverse order.
	class FScopedVerbosity
	{
	public:
		explicit FScopedVerbosity(ELogVerbosity::Type Verbosity) : Old(LogAnalytics.GetVerbosity()) { LogAnalytics.SetVerbosity(Verbosity); }
		~FScopedVerbosity() { LogAnalytics.SetVerbosity(Old); }

	private:
		ELogVerbosity::Type Old;
	};

	TArray<FAnalyticsEventAttribute> ModeTest() { return { FAnalyticsEventAttribute(TEXT("Mode"), TEXT("test")) }; }

	TArray<FAnalyticsEventAttribute> LevelStartAttributes()
	{
		return { FAnalyticsEventAttribute(TEXT("Level"), TEXT("forest \"A\"")), FAnalyticsEventAttribute(TEXT("Hard"), true) };
	}
}

class EventCacheTest : public ::testing::Test
{
protected:
	// The slow-or-large payload warning has one limit for the process: each test starts afresh.
	EventCacheTest() { ProcessLogLimit(ELogLimit::SlowOrLargePayload).Reset(); }

	// Built before the constructor's body runs, so the clock is already in place when the warning
	// limit is reset. Because it stands still during a flush, the expected warnings can say 0.000
	// ms.
	FHostTestClock Clock;
};

TEST_F(EventCacheTest, WorkedExamplePayload)
{
	FAnalyticsProviderVQEventCache Cache(102400, -1);
	Cache.SetDefaultAttributes(ModeTest());
	Cache.AddToCache(TEXT("LevelStart"), LevelStartAttributes());
	Clock.Advance(2.625);
	Cache.AddToCache(TEXT("LevelEnd"));
	Clock.Advance(0.125);

	// A percentage of 0 makes every payload "large", so the listing (at Verbose) shows each
	// event's size.
	FLogCapture Log;
	{
		FScopedConsoleValue Percentage(TEXT("AnalyticsVQ.PayloadPercentageOfMaxForWarning"), TEXT("0"));
		FScopedVerbosity Listing(ELogVerbosity::Verbose);
		Cache.QueueFlush();
	}
	const std::string Payload = Text(Cache.FlushCacheUTF8());
	// Ages are measured when the payload is closed, not when the event is added: LevelStart waited
	// 2.625 + 0.125 = 2.750 s and LevelEnd 0.125 s. Default attributes come before the event's
	// own.
	EXPECT_EQ(Payload, "{\"Events\":[{\"EventName\":\"LevelStart\",\"DateOffset\":\"+00:00:02.750\",\"Mode\":\"test\",\"Level\":\"forest \\\"A\\\"\",\"Hard\":true},"
		"{\"EventName\":\"LevelEnd\",\"DateOffset\":\"+00:00:00.125\",\"Mode\":\"test\"}]}");
	// The empty document takes 13 bytes, LevelStart 104 and LevelEnd 67 plus the comma before it:
	// 13 + 104 + 68 = 185. The first age starts at 11 + 14 + 10 + 1 + 15 = 51, which counts the
	// document's opening, the text before the name, the name, its closing quote and the DateOffset
	// key.
	EXPECT_EQ(Payload.size(), 185u);
	EXPECT_EQ(Payload.substr(51, 13), "+00:00:02.750");
	EXPECT_EQ(Payload.substr(154, 13), "+00:00:00.125");
	EXPECT_TRUE(Log.Contains(TEXT("LogAnalytics: Warning: EventCache either took too long to flush (0.000 ms) or had a very large payload (0.181 KB, 2 events). Listing events in the payload for investigation:"))) << Log.Dump();
	// The listed sizes are bytes actually written, including the comma in front of every event but
	// the first. That is why LevelEnd shows 68 although its object has 67 bytes.
	EXPECT_TRUE(Log.Contains(TEXT("LogAnalytics: Verbose:     LevelStart,104"))) << Log.Dump();
	EXPECT_TRUE(Log.Contains(TEXT("LogAnalytics: Verbose:     LevelEnd,68"))) << Log.Dump();

	const nlohmann::json Parsed = nlohmann::json::parse(Payload);
	ASSERT_EQ(Parsed.at("Events").size(), 2u);
	EXPECT_EQ(Parsed["Events"][0]["Level"], "forest \"A\"");
	EXPECT_EQ(Parsed["Events"][0]["Hard"], true);
	EXPECT_EQ(Parsed["Events"][1]["Mode"], "test");

	// The estimates show in the overflow line, which a maximum of 0 logs for every event.
	FScopedVerbosity Verbose(ELogVerbosity::VeryVerbose);
	FAnalyticsProviderVQEventCache Tiny(0, 0);
	Tiny.SetDefaultAttributes(ModeTest());
	Tiny.AddToCache(TEXT("LevelStart"), LevelStartAttributes());
	Tiny.AddToCache(TEXT("LevelEnd"));
	// The estimate counts a separating comma but not the backslashes that escaping adds.
	// LevelStart is therefore put at 104 + 1 - 2 = 103, while LevelEnd, with nothing to escape, is
	// put at its exact 68. The payload grows from the empty 13 bytes to 13 + 104 = 117 between the
	// two lines.
	EXPECT_TRUE(Log.Contains(TEXT("LogAnalytics: VeryVerbose: AddToCache for event (LevelStart) may overflow MaximumPayloadSize (0). Payload is currently (13) bytes, and event will use an estimated (103) bytes. Queuing up existing payload for flush before adding this event."))) << Log.Dump();
	EXPECT_TRUE(Log.Contains(TEXT("AddToCache for event (LevelEnd) may overflow MaximumPayloadSize (0). Payload is currently (117) bytes, and event will use an estimated (68) bytes."))) << Log.Dump();
	// LevelStart found no earlier events to queue, so no empty payload comes out first. LevelEnd's
	// arrival queued LevelStart, and the second flush takes LevelEnd straight from the payload
	// being built.
	EXPECT_EQ(EventNames(Text(Tiny.FlushCacheUTF8())), std::vector<std::string>{ "LevelStart" });
	EXPECT_EQ(EventNames(Text(Tiny.FlushCacheUTF8())), std::vector<std::string>{ "LevelEnd" });
}

TEST_F(EventCacheTest, EmptyCacheAndPingPayload)
{
	FAnalyticsProviderVQEventCache Cache(1000, 0);
	// Starts at a value no empty cache would report, so the check for 0 proves that FlushCache
	// writes the count even when it returns nothing.
	uint64 Count = 99;
	EXPECT_FALSE(Cache.CanFlush());
	Cache.QueueFlush();
	EXPECT_FALSE(Cache.HasFlushesQueued());
	EXPECT_EQ(Cache.FlushCacheUTF8().Num(), 0);
	EXPECT_TRUE(Cache.FlushCache(&Count).IsEmpty());
	EXPECT_EQ(Count, 0u);

	Cache.AddToCache(TEXT("Ping"));
	// CanFlush and HasFlushesQueued answer different questions: an event still in the payload
	// being built can be flushed, but nothing is queued until the payload is closed.
	EXPECT_TRUE(Cache.CanFlush());
	EXPECT_FALSE(Cache.HasFlushesQueued());
	EXPECT_EQ(Cache.GetNumCachedEvents(), 1);
	Clock.Advance(1.5);
	EXPECT_EQ(Text(Cache.FlushCacheUTF8()), "{\"Events\":[{\"EventName\":\"Ping\",\"DateOffset\":\"+00:00:01.500\"}]}");
	EXPECT_FALSE(Cache.CanFlush());
	EXPECT_EQ(Cache.GetNumCachedEvents(), 0);

	// An empty name is accepted and written as an empty string; the event is not skipped.
	Cache.AddToCache(FString());
	EXPECT_EQ(Text(Cache.FlushCacheUTF8()), "{\"Events\":[{\"EventName\":\"\",\"DateOffset\":\"+00:00:00.000\"}]}");
}

TEST_F(EventCacheTest, AgeText)
{
	// Ages are in ticks of 100 ns, 10,000,000 to the second. The second case is 3725.0425 s, or 1
	// h 2 min 5.0425 s, which keeps only whole milliseconds. The cap has .000 as its fraction, so
	// an event a full day old shows a slightly smaller age than one just under a day.
	struct { int64 AgeTicks; const char* Expected; } Cases[] = {
		{ -10000000, "+00:00:00.000" },          // the wall clock went back a second
		{ 37250425000, "+01:02:05.042" },        // 3725.0425 s: truncated, not rounded
		{ 863999990000, "+23:59:59.999" },       // just under a day
		{ 864000000000, "+23:59:59.000" },       // a day or more is capped
		{ 3 * 864000000000, "+23:59:59.000" },
	};
	const FDateTime Start = Clock.GetUtc();
	for (const auto& Case : Cases)
	{
		Clock.SetUtc(Start);
		FAnalyticsProviderVQEventCache Cache(1000, 0);
		Cache.AddToCache(TEXT("E"));
		Clock.SetUtc(Start + FTimespan(Case.AgeTicks));
		const std::string Payload = Text(Cache.FlushCacheUTF8());
		// The key with its quotes, colon and opening quote is 14 characters long, and the age
		// after it always takes 13, even when negative or capped.
		EXPECT_EQ(Payload.substr(Payload.find("\"DateOffset\":\"") + 14, 13), Case.Expected) << Case.AgeTicks;
	}
}

TEST_F(EventCacheTest, NamesAndValuesAreEscapedAndEndAtTheirFirstNul)
{
	FAnalyticsProviderVQEventCache Cache(1000, 0);
	// The explicit lengths, 11 here and 13 for the event name below, keep the embedded NUL and the
	// text behind it in the string. Without them the literal would already end at the NUL and the
	// cache's own cut would go untested.
	Cache.SetDefaultAttributes({ FAnalyticsEventAttribute(TEXT("Where"), FString(TEXT("caf\u00E9\0hidden"), 11)) });
	Cache.AddToCache(FString(TEXT("a\tb\"c\\d\u0001\0rest"), 13), { FAnalyticsEventAttribute(TEXT("Path"), TEXT("C:/x\\y")) });
	const char* Expected = "{\"Events\":[{\"EventName\":\"a\\tb\\\"c\\\\d\\u0001\",\"DateOffset\":\"+00:00:00.000\",\"Where\":\"caf\xC3\xA9\",\"Path\":\"C:/x\\\\y\"}]}";
	EXPECT_EQ(Cache.FlushCache().ToUTF8(), Expected);
}

// No reservation and text that the size estimate undercounts (escapes, non-ASCII): the buffer
// moves many times while events are written into it, and every event must come out whole.
TEST_F(EventCacheTest, PayloadThatOutgrowsItsBufferStaysIntact)
{
	FAnalyticsProviderVQEventCache Cache(1 << 20, 0);
	// Each control character becomes a six-byte escape, so 40 of them take 240 bytes and the whole
	// value 251. An event is then at most 311 bytes, and 3000 of them stay below 933,100, under
	// the maximum of 1,048,576. Everything therefore has to fit in a single payload, which the
	// check after the loop confirms.
	const FString Value(std::u16string(40, u'\x01') + u"\"\u00E9\u20AC\U0001F600");
	const std::string ValueUtf8 = Value.ToUTF8();
	constexpr int32 Events = 3000;
	for (int32 Index = 0; Index < Events; ++Index)
	{
		Cache.AddToCache(FString::Printf(TEXT("\u00C9v%d"), Index), { FAnalyticsEventAttribute(TEXT("V"), Value) });
	}
	EXPECT_FALSE(Cache.HasFlushesQueued());
	const nlohmann::json Parsed = nlohmann::json::parse(Text(Cache.FlushCacheUTF8()));
	ASSERT_EQ(Parsed.at("Events").size(), size_t(Events));
	for (int32 Index = 0; Index < Events; ++Index)
	{
		const nlohmann::json& Event = Parsed["Events"][size_t(Index)];
		ASSERT_EQ(Event.at("EventName"), "\xC3\x89v" + std::to_string(Index));
		ASSERT_EQ(Event.at("V"), ValueUtf8);
	}
}

TEST_F(EventCacheTest, OverflowRuleQueuesThePayloadBeforeAnEventThatWouldPassTheMaximum)
{
	// Each case starts from a 900-byte payload: the document (13 bytes) and one event of 45 + 842.
	struct { int32 Estimate; bool bQueuedFirst; } Cases[] = {
		{ 100, true },    // 900 + 110 = 1010 > 1000
		{ 90, false },    // 900 + 99 = 999
		{ 91, false },    // 900 + 100 = 1000 is not above the maximum
		{ 92, true },     // 900 + 101 = 1001
	};
	// The rule adds a tenth of the estimate, rounded down, as a margin and queues only when the
	// sum is strictly above the maximum. For an estimate of 92 that is 92 + 9 = 101, and 900 + 101
	// = 1001 passes 1000.
	for (const auto& Case : Cases)
	{
		FAnalyticsProviderVQEventCache Cache(1000, 0);
		Cache.AddToCache(FString(std::u16string(842, u'a')));
		// An event without attributes is estimated at 46 bytes plus its name.
		Cache.AddToCache(FString(std::u16string(size_t(Case.Estimate - 46), u'b')));
		EXPECT_EQ(Cache.HasFlushesQueued(), Case.bQueuedFirst) << Case.Estimate;
		EXPECT_EQ(Cache.GetNumCachedEvents(), Case.bQueuedFirst ? 1 : 2) << Case.Estimate;
		// The margin only decides where to split and is never written: when both events fit, the
		// second adds exactly its estimate, comma included. When the first was queued, this flush
		// returns it alone, at 900 bytes.
		EXPECT_EQ(Cache.FlushCacheUTF8().Num(), Case.bQueuedFirst ? 900 : 900 + Case.Estimate) << Case.Estimate;
	}
}

TEST_F(EventCacheTest, OversizedEventGoesAloneIntoAPayloadAndIsReported)
{
	FLogCapture Log;
	FAnalyticsProviderVQEventCache Cache(100, 0);
	Cache.AddToCache(TEXT("Ping"));
	const FString Big(std::u16string(200, u'x'));
	// Ping's payload is queued first, as its 62 bytes and this event cannot share 100. The event
	// is then accepted although it exceeds the maximum on its own, because an event is never split
	// or refused for its size.
	Cache.AddToCache(Big);
	EXPECT_TRUE(Cache.HasFlushesQueued());
	EXPECT_EQ(Cache.GetNumCachedEvents(), 1);
	EXPECT_EQ(Log.Count(TEXT("EventCache either took too long")), 0) << "the 62-byte Ping payload is within the maximum";

	{
		FScopedVerbosity Listing(ELogVerbosity::Verbose);
		Cache.QueueFlush();
	}
	const TArray<FCapturedLogLine> Lines = Log.Lines();
	ASSERT_EQ(Lines.Num(), 2) << Log.Dump();
	// The payload is 13 + 45 + 200 = 258 bytes, or 0.252 KB. The listing shows 245 for the event,
	// which leaves out the document's 13 bytes and has no comma to count.
	EXPECT_EQ(Lines[0].Text().ToUTF8(), "LogAnalytics: Warning: EventCache either took too long to flush (0.000 ms) or had a very large payload (0.252 KB, 1 events). Listing events in the payload for investigation:");
	EXPECT_EQ(Lines[1].Text().ToUTF8(), "LogAnalytics: Verbose:     " + Big.ToUTF8() + ",245");

	EXPECT_EQ(EventNames(Text(Cache.FlushCacheUTF8())), std::vector<std::string>{ "Ping" });
	const std::string Alone = Text(Cache.FlushCacheUTF8());
	EXPECT_EQ(Alone.size(), 258u);
	EXPECT_EQ(EventNames(Alone), std::vector<std::string>{ Big.ToUTF8() });
}

TEST_F(EventCacheTest, WarningThresholdsFollowTheConsoleVariables)
{
	// Both limits are strict, so a value equal to its limit gives no warning. Under the frozen
	// clock a flush takes 0 s, which only a negative time limit can make too slow; the last row
	// uses that to warn about a payload well within the size limit.
	struct { const TCHAR* Percentage; const TCHAR* Seconds; int32 PayloadBytes; bool bWarns; } Cases[] = {
		{ TEXT("0.5"), TEXT("0.001"), 500, false },   // 1000 x 0.5 = 500 is not above the limit
		{ TEXT("0.5"), TEXT("0.001"), 501, true },
		{ TEXT("1.0"), TEXT("0"), 501, false },       // a flush that took no time is not too slow
		{ TEXT("1.0"), TEXT("-1"), 501, true },
	};
	for (const auto& Case : Cases)
	{
		// A minute apart, past the warning's rate limit.
		Clock.Advance(60.0);
		FScopedConsoleValue Percentage(TEXT("AnalyticsVQ.PayloadPercentageOfMaxForWarning"), Case.Percentage);
		FScopedConsoleValue Seconds(TEXT("AnalyticsVQ.PayloadFlushTimeSecForWarning"), Case.Seconds);
		FLogCapture Log;
		FAnalyticsProviderVQEventCache Cache(1000, 0);
		// Subtracts the document's 13 bytes and the event's fixed 45 to get a name length that
		// makes the payload exact: 501 needs 443 characters.
		Cache.AddToCache(FString(std::u16string(size_t(Case.PayloadBytes - 13 - 45), u'n')));
		Cache.QueueFlush();
		EXPECT_EQ(Log.Count(TEXT("Listing events in the payload")), Case.bWarns ? 1 : 0) << Case.PayloadBytes << Log.Dump();
		EXPECT_EQ(Cache.FlushCacheUTF8().Num(), Case.PayloadBytes);
	}
}

// Under load every payload may be large: the headline comes first and then at most once a
// minute, telling how many were held back; the listing of events only at Verbose.
TEST_F(EventCacheTest, SlowOrLargePayloadWarningIsRateLimitedAndListsEventsAtVerboseOnly)
{
	FScopedConsoleValue Percentage(TEXT("AnalyticsVQ.PayloadPercentageOfMaxForWarning"), TEXT("0"));
	FAnalyticsProviderVQEventCache Cache(1000, 0);
	FLogCapture Log;
	const auto Flush = [&Cache] {
		Cache.AddToCache(TEXT("Ping"));
		Cache.QueueFlush();
	};
	const std::string Headline = "LogAnalytics: Warning: EventCache either took too long to flush (0.000 ms) or had a very large payload (0.061 KB, 1 events). "
		"Listing events in the payload for investigation:";
	// The advances add up, so the first four steps fall at 0, 1, 59 and 60 s. The two payloads
	// held back in between appear in the fourth line's count, which then starts again from zero,
	// so the fifth step's headline has no suffix. A payload whose headline is held back gets no
	// listing either.
	struct { double Advance; ELogVerbosity::Type Verbosity; std::vector<std::string> Lines; const char* Why; } Steps[] = {
		{ 0.0, ELogVerbosity::Log, { Headline }, "the first payload: the headline alone" },
		{ 1.0, ELogVerbosity::Log, {}, "a second later" },
		{ 58.0, ELogVerbosity::Verbose, {}, "within the minute, at Verbose too" },
		{ 1.0, ELogVerbosity::Log, { Headline + " (2 more such payloads since the last warning)" }, "a minute after the first" },
		{ 60.0, ELogVerbosity::Verbose, { Headline, "LogAnalytics: Verbose:     Ping,49" }, "at Verbose, with the listing" },
		{ 60.0, ELogVerbosity::Warning, { Headline }, "the listing is no warning" },
		{ 60.0, ELogVerbosity::Error, {}, "warnings off" },
	};
	for (const auto& Step : Steps)
	{
		Clock.Advance(Step.Advance);
		FScopedVerbosity Verbosity(Step.Verbosity);
		Log.Clear();
		Flush();
		std::vector<std::string> Lines;
		for (const FCapturedLogLine& Line : Log.Lines())
		{
			Lines.push_back(Line.Text().ToUTF8());
		}
		EXPECT_EQ(Lines, Step.Lines) << Step.Why;
	}
	// Limiting the warning does not affect the payloads. Each step queued its own, and this takes
	// the oldest: 13 + 45 + 4 = 62 bytes.
	EXPECT_EQ(Text(Cache.FlushCacheUTF8()).size(), 62u);
}

// A fragment that is not one JSON value goes into the payload as a string and is counted, once
// per attribute written: for default attributes once, however many events carry them.
TEST_F(EventCacheTest, InvalidFragmentsAreWrittenAsStringsAndCounted)
{
	FAnalyticsProviderVQEventCache Cache(100000, 0);
	// Written raw, the second fragment would close its own value and add another EventName to the
	// event. An empty fragment is no JSON value either, so two of the three are counted.
	Cache.AddToCache(TEXT("Real"), { FAnalyticsEventAttribute::MakeJsonFragment(TEXT("Price"), TEXT("4.99")),
		FAnalyticsEventAttribute::MakeJsonFragment(TEXT("Bad"), TEXT("1,\"EventName\":\"Forged\"")),
		FAnalyticsEventAttribute::MakeJsonFragment(TEXT("Empty"), TEXT("")) });
	EXPECT_EQ(Cache.GetNumInvalidFragments(), 2u);
	// This fragment lacks its closing brace. It is counted when the defaults are set, and the
	// events that carry it later do not raise the count again.
	Cache.SetDefaultAttributes({ FAnalyticsEventAttribute::MakeJsonFragment(TEXT("Build"), TEXT("{\"v\":7")),
		FAnalyticsEventAttribute(TEXT("Ok"), int32(7)) });
	EXPECT_EQ(Cache.GetNumInvalidFragments(), 3u);
	Cache.AddToCache(TEXT("Plain"));
	Cache.AddToCache(TEXT("Plain"));

	// An event deferred while another thread holds the lock is counted too.
	std::promise<void> Locked;
	std::promise<void> Release;
	// The two promises fix the order: the lock is surely held before Deferred is added, and is let
	// go only after the count has been checked. AddToCache must return without waiting for the
	// lock, or this test would never finish.
	std::thread Holder([&] {
		Cache.Lock();
		Locked.set_value();
		Release.get_future().wait();
		Cache.Unlock();
	});
	Locked.get_future().wait();
	Cache.AddToCache(TEXT("Deferred"), { FAnalyticsEventAttribute::MakeJsonFragment(TEXT("Bad"), TEXT("NaN")) });
	EXPECT_EQ(Cache.GetNumInvalidFragments(), 4u);
	Release.set_value();
	Holder.join();

	const std::string Payload = Text(Cache.FlushCacheUTF8());
	nlohmann::json Parsed;
	ASSERT_NO_THROW(Parsed = nlohmann::json::parse(Payload)) << Payload;
	const nlohmann::json& Events = Parsed.at("Events");
	ASSERT_EQ(Events.size(), 4u) << Payload;
	EXPECT_EQ(Events[0], nlohmann::json::parse("{\"EventName\":\"Real\",\"DateOffset\":\"+00:00:00.000\",\"Price\":4.99,"
		"\"Bad\":\"1,\\\"EventName\\\":\\\"Forged\\\"\",\"Empty\":\"\"}")) << Payload;
	EXPECT_NE(Payload.find(",\"Price\":4.99,"), std::string::npos) << "written as it was";
	for (size_t Index = 1; Index < 4; ++Index)
	{
		EXPECT_EQ(Events[Index].at("Build"), "{\"v\":7") << Payload;
		EXPECT_EQ(Events[Index].at("Ok"), 7) << Payload;
	}
	EXPECT_EQ(Events[3].at("EventName"), "Deferred");
	EXPECT_EQ(Events[3].at("Bad"), "NaN");
	// Unchanged after the flush: Deferred was counted when it was added and is not counted again
	// when it is written into the payload.
	EXPECT_EQ(Cache.GetNumInvalidFragments(), 4u);
}

TEST(EventCacheSettingsTest, ConsoleVariablesAreRegisteredWithTheirDefaultsAndHelp)
{
	// The second name is in lower case on purpose: lookup must ignore case, as the other tests
	// find the same variable by its mixed-case name.
	struct { const TCHAR* Name; float Default; const TCHAR* Help; } Cases[] = {
		{ TEXT("AnalyticsVQ.PayloadPercentageOfMaxForWarning"), 1.0f,
			TEXT("Percentage of the maximum payload for an EventCache that will trigger a warning message, listing the events in the payload. This is intended to be used to investigate spammy or slow telemetry.") },
		{ TEXT("analyticsvq.payloadflushtimesecforwarning"), 0.001f,
			TEXT("Time in seconds that flushing an EventCache payload can take before it will trigger a warning message, listing the events in the payload. This is intended to be used to investigate spammy or slow telemetry.") },
	};
	for (const auto& Case : Cases)
	{
		IConsoleVariable* Variable = IConsoleManager::Get().FindConsoleVariable(Case.Name);
		ASSERT_NE(Variable, nullptr) << FString(Case.Name).ToUTF8();
		EXPECT_EQ(Variable->GetFloat(), Case.Default);
		EXPECT_TRUE(Variable->GetHelp().Equals(Case.Help, ESearchCase::CaseSensitive));
	}
}

TEST_F(EventCacheTest, QueuedPayloadsLeaveOldestFirst)
{
	FAnalyticsProviderVQEventCache Cache(1000, 0);
	Cache.AddToCache(TEXT("One"));
	Cache.QueueFlush();
	Cache.AddToCache(TEXT("Two"));
	Cache.QueueFlush();
	// These two are never queued, so they come out last, together, and only after both queued
	// payloads have left.
	Cache.AddToCache(TEXT("Three"));
	Cache.AddToCache(TEXT("Four"));
	EXPECT_TRUE(Cache.HasFlushesQueued());

	uint64 Count = 0;
	EXPECT_EQ(EventNames(Cache.FlushCache(&Count).ToUTF8()), std::vector<std::string>{ "One" });
	EXPECT_EQ(Count, 2u) << "the events being built, not those of the payload returned";
	EXPECT_EQ(EventNames(Text(Cache.FlushCacheUTF8())), std::vector<std::string>{ "Two" });
	EXPECT_FALSE(Cache.HasFlushesQueued());
	EXPECT_EQ(Cache.GetNumCachedEvents(), 2);
	EXPECT_EQ(EventNames(Text(Cache.FlushCacheUTF8())), (std::vector<std::string>{ "Three", "Four" }));
	EXPECT_FALSE(Cache.CanFlush());
}

TEST_F(EventCacheTest, DefaultAttributesApplyToLaterEventsOnly)
{
	FAnalyticsProviderVQEventCache Cache(1000, 0);
	Cache.AddToCache(TEXT("Before"));
	Cache.SetDefaultAttributes({ FAnalyticsEventAttribute(TEXT("Mode"), TEXT("test")), FAnalyticsEventAttribute(TEXT("Build"), int32(7)) });
	// An attribute with the name of a default does not replace it: both are written, the default
	// first. The payload is compared as text below because parsing it into an object would hide
	// the repeated key.
	Cache.AddToCache(TEXT("After"), { FAnalyticsEventAttribute(TEXT("Mode"), TEXT("own")) });
	EXPECT_EQ(Cache.GetDefaultAttributeCount(), 2);
	EXPECT_EQ(Cache.GetDefaultAttribute(1).GetValue().ToUTF8(), "7");
	EXPECT_EQ(Cache.GetDefaultAttributes()[0].GetName().ToUTF8(), "Mode");
	// Setting the defaults from the cache's own getter must leave them intact, so Again still
	// carries Mode and Build.
	Cache.SetDefaultAttributes(Cache.GetDefaultAttributes());
	Cache.AddToCache(TEXT("Again"));
	Cache.SetDefaultAttributes({});
	Cache.AddToCache(TEXT("Cleared"));
	EXPECT_EQ(Text(Cache.FlushCacheUTF8()), "{\"Events\":[{\"EventName\":\"Before\",\"DateOffset\":\"+00:00:00.000\"},"
		"{\"EventName\":\"After\",\"DateOffset\":\"+00:00:00.000\",\"Mode\":\"test\",\"Build\":7,\"Mode\":\"own\"},"
		"{\"EventName\":\"Again\",\"DateOffset\":\"+00:00:00.000\",\"Mode\":\"test\",\"Build\":7},"
		"{\"EventName\":\"Cleared\",\"DateOffset\":\"+00:00:00.000\"}]}");
}

TEST_F(EventCacheTest, MaximumPayloadSizeFromTheEngineConfiguration)
{
	struct { const char* IniKey; int32 Requested; int32 Expected; bool bWarns; } Cases[] = {
		{ "MaximumPayloadSize=500", -1, 500, false },
		{ nullptr, -1, 102400, false },                 // key absent
		{ "MaximumPayloadSize=-5", -1, 102400, true },  // negative: the default, with a warning
		{ "MaximumPayloadSize=500", 700, 700, false },  // a non-negative request is kept
	};
	FTempDir Dir;
	const std::string IniPath = Dir.Native(TEXT("Engine.ini"));
	const char* OldIni = std::getenv("VQ_ENGINE_INI");
	// Copied into a string because the pointer from getenv may no longer be valid after setenv. An
	// unset variable is kept apart from an empty one, so the end of the test can unset it again.
	const std::optional<std::string> SavedIni = OldIni ? std::optional<std::string>(OldIni) : std::nullopt;
	setenv("VQ_ENGINE_INI", IniPath.c_str(), 1);
	for (const auto& Case : Cases)
	{
		// The temporary stream closes at the end of the statement, so the file is complete before
		// the cache is built. ClearAll then drops the values of the previous case, which would
		// otherwise hide the new file.
		std::ofstream(IniPath) << "[AnalyticsProviderVQEventCache]\n" << (Case.IniKey ? Case.IniKey : "Other=1") << "\n";
		GConfig->ClearAll();
		FLogCapture Log;
		FAnalyticsProviderVQEventCache Cache(Case.Requested, -1);
		// A negative preallocated size stands for the maximum, so it shows the maximum in force.
		EXPECT_EQ(Cache.GetSetPreallocatedPayloadSize(), Case.Expected) << Case.Requested;
		// Going through 0 first makes the next check count: the size already equals the maximum,
		// so a -7 that was simply ignored would go unnoticed.
		Cache.SetPreallocatedPayloadSize(0);
		Cache.SetPreallocatedPayloadSize(-7);
		EXPECT_EQ(Cache.GetSetPreallocatedPayloadSize(), Case.Expected);
		EXPECT_EQ(Log.Count(TEXT("LogAnalytics: Warning: Ignoring MaximumPayloadSize (-5)")), Case.bWarns ? 1 : 0) << Log.Dump();
	}
	if (SavedIni)
	{
		setenv("VQ_ENGINE_INI", SavedIni->c_str(), 1);
	}
	else
	{
		unsetenv("VQ_ENGINE_INI");
	}
	GConfig->ClearAll();
}

// Writers on several threads while the owner's loop locks, checks and flushes as a tick does and
// flips the preallocated size without the lock: every event arrives once, in order per thread,
// in valid payloads within the maximum.
TEST_F(EventCacheTest, ConcurrentRecordingAndFlushingLosesNothing)
{
	constexpr int32 Threads = 4;
	constexpr int32 PerThread = 400;
	FAnalyticsProviderVQEventCache Cache(2000, 500);
	std::atomic<bool> bWritersDone{ false };
	std::vector<std::string> Payloads;

	std::thread Owner([&] {
		while (!bWritersDone.load())
		{
			// A first look without the lock, as a tick may take one, then the locked check.
			const bool bQueued = Cache.HasFlushesQueued();
			// Only this thread takes payloads out while the writers run, so a queue seen as
			// non-empty here is still non-empty once the lock is held.
			Cache.Lock();
			if (bQueued || Cache.HasFlushesQueued() || Cache.CanFlush())
			{
				// Called with the lock already held by this thread, so the cache's lock must let
				// its owner enter again; otherwise the loop would hang here.
				Payloads.push_back(Text(Cache.FlushCacheUTF8()));
			}
			Cache.Unlock();
			Cache.SetPreallocatedPayloadSize(Cache.GetSetPreallocatedPayloadSize() == 500 ? 0 : 500);
			std::this_thread::yield();
		}
	});
	std::vector<std::thread> Writers;
	for (int32 Thread = 0; Thread < Threads; ++Thread)
	{
		Writers.emplace_back([&Cache, Thread] {
			for (int32 Index = 0; Index < PerThread; ++Index)
			{
				Cache.AddToCache(FString::Printf(TEXT("T%d"), Thread),
					{ FAnalyticsEventAttribute(TEXT("Index"), Index), FAnalyticsEventAttribute(TEXT("Text"), TEXT("some \"quoted\" text")) });
			}
		});
	}
	for (std::thread& Writer : Writers)
	{
		Writer.join();
	}
	// Set only after all writers have joined. The owner may still leave its loop with events in
	// the cache, so the rest is drained below, after it has joined too and Payloads has a single
	// user again.
	bWritersDone = true;
	Owner.join();
	for (TArray<uint8> Payload = Cache.FlushCacheUTF8(); Payload.Num() > 0; Payload = Cache.FlushCacheUTF8())
	{
		Payloads.push_back(Text(Payload));
	}

	std::vector<int32> NextIndex(Threads, 0);
	for (const std::string& Payload : Payloads)
	{
		EXPECT_LE(Payload.size(), 2000u);
		const nlohmann::json Parsed = nlohmann::json::parse(Payload);
		for (const nlohmann::json& Event : Parsed.at("Events"))
		{
			const int32 Thread = std::stoi(Event.at("EventName").get<std::string>().substr(1));
			// Each writer numbers its events from 0, so a lost, repeated or reordered event shows
			// up as a mismatch here. The final comparison catches events missing from the end.
			EXPECT_EQ(Event.at("Index").get<int32>(), NextIndex[size_t(Thread)]++);
		}
	}
	EXPECT_EQ(NextIndex, std::vector<int32>(Threads, PerThread));
}

// A buffer handed back is built in again: each later payload holds exactly its own events, the
// same bytes as a cache that never reused a buffer writes, however long the earlier one was.
TEST_F(EventCacheTest, RecycledBuffersCarryNothingOfEarlierPayloads)
{
	// Long payloads followed by short ones would expose leftover bytes in a reused buffer, and
	// short followed by long makes a reused buffer fill up again.
	const std::vector<std::vector<int32>> Rounds = { { 40, 3 }, { 3, 40, 1 }, { 1, 1 }, { 25 } };
	for (const std::vector<int32>& Lengths : Rounds)
	{
		FAnalyticsProviderVQEventCache Reusing(4000, -1);
		FAnalyticsProviderVQEventCache Fresh(4000, -1);
		for (const int32 Events : Lengths)
		{
			for (int32 Index = 0; Index < Events; ++Index)
			{
				const FString Name = FString::Printf(TEXT("Event%d of %d"), Index, Events);
				Reusing.AddToCache(Name, { FAnalyticsEventAttribute(TEXT("Text"), FString(std::u16string(size_t(Index % 7) * 9, u'x'))) });
				Fresh.AddToCache(Name, { FAnalyticsEventAttribute(TEXT("Text"), FString(std::u16string(size_t(Index % 7) * 9, u'x'))) });
			}
			for (TArray<uint8> Payload = Reusing.FlushCacheUTF8(); Payload.Num() > 0; Payload = Reusing.FlushCacheUTF8())
			{
				// Both caches get the same events under the same frozen clock, so they must split
				// and write them identically. The check after the loop makes sure that Fresh has
				// no payload left over.
				EXPECT_EQ(Text(Payload), Text(Fresh.FlushCacheUTF8())) << Events;
				Reusing.RecycleBuffer(std::move(Payload));
			}
			EXPECT_FALSE(Fresh.CanFlush()) << Events;
		}
	}
}
