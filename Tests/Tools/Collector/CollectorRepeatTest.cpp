/*
 * Sends uploads with an Idempotency-Key header and checks that a key is stored once, however
 * often, how late or how concurrently its payload is sent again. A repeat is still answered with
 * 200; the answer's text, the statistics, the store's counts, the report and the log each have to
 * agree that it was dropped. Malformed keys are refused with 400, and the log must not show the
 * keys of uploads or refusals. Legacy requests take no part in any of this.
 */
#include "CollectorTestClient.h"
#include "LogCapture.h"

#include <optional>

namespace
{
	// Keys as the module writes them: GUID digits with hyphens.
	const std::string KeyA = "0F8FAD5B-D9CB-469F-A165-70867728950E";
	const std::string KeyB = "7C9E6679-7425-40DE-944B-E07FC1F90AE7";

	// The events Names, all of age Age. A payload sent again later differs only in its ages.
	std::string Aged(const std::vector<std::string>& Names, const std::string& Age)
	{
		// Names and Age go into the JSON unescaped, so they must not contain quotes or
		// backslashes.
		std::string Body = "{\"Events\":[";
		for (size_t Index = 0; Index < Names.size(); ++Index)
		{
			// The std::string in the middle makes this a string concatenation; two character
			// pointers cannot be added. The comma comes before every event but the first.
			Body += (Index ? "," : "") + std::string("{\"EventName\":\"") + Names[Index] + "\",\"DateOffset\":\"" + Age + "\",\"Level\":3}";
		}
		return Body + "]}";
	}

	// One upload of a test case. A Key that is set but empty is not the same as no Key: it makes
	// the client ask for a header with an empty value.
	struct FSend
	{
		// No header at all when empty.
		std::optional<std::string> Key;
		std::string Body;
	};

	httplib::Result Send(const FTestCollector& Collector, const FSend& Upload)
	{
		return Upload.Key ? Collector.PostWithKey(Upload.Body, *Upload.Key) : Collector.Post(Upload.Body);
	}

	// Every stored event as "Name@DateOffset", in arrival order.
	std::vector<std::string> StoredEvents(const FTestCollector& Collector)
	{
		std::vector<std::string> Out;
		for (const FStoredEvent& Row : Collector.Events())
		{
			// An event without a DateOffset shows as "Name@-".
			Out.push_back(Row.Event.Name + "@" + Row.Event.DateOffset.value_or("-"));
		}
		return Out;
	}

	// The log capture is searched with FString, while keys and reasons are UTF-8 std::string.
	FString ToLogText(const std::string& Text) { return FString::FromUTF8(Text.c_str()); }
}

TEST(CollectorRepeatTest, StoresAnUploadOncePerKey)
{
	// Exactly as long as a key may be, so it has to be accepted. RefusesAKeyThatIsNotASaneToken
	// tries one byte more.
	const std::string Limit(MaxIdempotencyKeyBytes, 'k');
	// Sends go out in order on one collector. Stored lists what must be in the store afterwards,
	// and Repeats is how many of the sends must have been dropped.
	struct
	{
		const char* What;
		std::vector<FSend> Sends;
		std::vector<std::string> Stored;
		uint64 Repeats;
	} Cases[] = {
		{"the same payload twice", {{KeyA, Aged({"Start", "End"}, "+00:00:01.000")}, {KeyA, Aged({"Start", "End"}, "+00:00:01.000")}},
			{"Start@+00:00:01.000", "End@+00:00:01.000"}, 1},
		// The events keep the ages of the upload that arrived first.
		{"resent later, with older ages", {{KeyA, Aged({"Start"}, "+00:00:01.000")}, {KeyA, Aged({"Start"}, "+00:00:09.500")}, {KeyA, Aged({"Start"}, "+00:01:30.000")}},
			{"Start@+00:00:01.000"}, 2},
		{"two keys", {{KeyA, Aged({"Start"}, "+00:00:01.000")}, {KeyB, Aged({"Other"}, "+00:00:02.000")}}, {"Start@+00:00:01.000", "Other@+00:00:02.000"}, 0},
		{"no key", {{std::nullopt, Aged({"Start"}, "+00:00:01.000")}, {std::nullopt, Aged({"Start"}, "+00:00:01.000")}},
			{"Start@+00:00:01.000", "Start@+00:00:01.000"}, 0},
		{"a keyed payload, the same one without a key, the keyed one again",
			{{KeyA, Aged({"Start"}, "+00:00:01.000")}, {std::nullopt, Aged({"Start"}, "+00:00:01.000")}, {KeyA, Aged({"Start"}, "+00:00:01.000")}},
			{"Start@+00:00:01.000", "Start@+00:00:01.000"}, 1},
		// Keys are compared byte for byte.
		{"keys that differ in case", {{"{abc-1}", Aged({"Lower"}, "+00:00:01.000")}, {"{ABC-1}", Aged({"Upper"}, "+00:00:01.000")}},
			{"Lower@+00:00:01.000", "Upper@+00:00:01.000"}, 0},
		{"a key as long as allowed", {{Limit, Aged({"Start"}, "+00:00:01.000")}, {Limit, Aged({"Start"}, "+00:00:02.000")}}, {"Start@+00:00:01.000"}, 1},
		// The HTTP library drops a header with an empty value, so this is an upload without a key.
		{"an empty header", {{"", Aged({"Start"}, "+00:00:01.000")}, {"", Aged({"Start"}, "+00:00:01.000")}},
			{"Start@+00:00:01.000", "Start@+00:00:01.000"}, 0},
	};
	for (const auto& Case : Cases)
	{
		SCOPED_TRACE(Case.What);
		FLogCapture Log;
		// A new collector for each case, because most cases use KeyA and it must not be known from
		// the case before.
		FTestCollector Collector;
		uint64 RepeatAnswers = 0;
		for (const FSend& Upload : Case.Sends)
		{
			const httplib::Result Result = Send(Collector, Upload);
			ASSERT_TRUE(Result);
			EXPECT_EQ(Result->status, 200) << Result->body;
			// A repeat gets the same status as a stored upload, so only the body tells them apart.
			RepeatAnswers += Result->body.find("this repeat was not stored again") != std::string::npos ? 1 : 0;
		}
		EXPECT_EQ(StoredEvents(Collector), Case.Stored);
		EXPECT_EQ(RepeatAnswers, Case.Repeats);
		const FCollectorStats Stats = Collector.Server.GetStats();
		// Every upload counts as a request, dropped or not. For "resent later, with older ages"
		// that is 3 requests, 2 repeats and 1 stored request, with none refused.
		EXPECT_EQ(Stats.Requests, Case.Sends.size());
		EXPECT_EQ(Stats.RepeatsDropped, Case.Repeats);
		EXPECT_EQ(Stats.StoredRequests, Case.Sends.size() - Case.Repeats);
		EXPECT_EQ(uint64(Collector.Server.GetStore().CountRequests()), Case.Sends.size() - Case.Repeats);
		EXPECT_EQ(Stats.Refused, 0u);
		const std::string Report = Collector.Server.RenderReport();
		// The line break before and the " (" after pin down the whole number, so that 1 does not
		// match a line that says 12.
		EXPECT_NE(Report.find("\nRepeats dropped: " + std::to_string(Case.Repeats) + " ("), std::string::npos) << Report;
		EXPECT_EQ(uint64(Log.Count(TEXT("so it is not stored again"))), Case.Repeats) << Log.Dump();
		for (const FSend& Upload : Case.Sends)
		{
			// Uploads without a key, or with an empty one, have nothing to look for in the log.
			EXPECT_TRUE(!Upload.Key || Upload.Key->empty() || !Log.Contains(ToLogText(*Upload.Key))) << Log.Dump();
		}
	}
}

TEST(CollectorRepeatTest, RefusesAKeyThatIsNotASaneToken)
{
	// Reason is the part of the message that names the first bad byte and its offset, counted from
	// 0. In "{0F8FAD5B D9CB}" the brace is at 0 and the eight digits at 1 to 8, so the space is at
	// 9. Beyond the length, the cases cover the space, control bytes, 0x7F and a byte above it.
	struct
	{
		std::string Key;
		const char* Reason;
	} Cases[] = {
		{std::string(MaxIdempotencyKeyBytes + 1, 'k'), "the Idempotency-Key header has 129 bytes, more than 128"},
		{"{0F8FAD5B D9CB}", "has the byte 0x20 at offset 9"},
		{"a\tb", "has the byte 0x09 at offset 1"},
		{"\x01", "has the byte 0x01 at offset 0"},
		{"key\x7F", "has the byte 0x7F at offset 3"},
		{"cl\xC3\xA9", "has the byte 0xC3 at offset 2"},
	};
	FLogCapture Log;
	FTestCollector Collector;
	for (const auto& Case : Cases)
	{
		const httplib::Result Result = Collector.PostWithKey(Aged({"Start"}, "+00:00:01.000"), Case.Key);
		ASSERT_TRUE(Result) << Case.Reason;
		EXPECT_EQ(Result->status, 400) << Case.Reason;
		EXPECT_NE(Result->body.find(Case.Reason), std::string::npos) << Result->body;
		// The quote directly after the path shows that the logged URL ends before its query
		// string.
		EXPECT_TRUE(Log.Contains(ToLogText("Refused POST \"" + CollectorPath + "\""))) << Log.Dump();
		EXPECT_TRUE(Log.Contains(ToLogText(Case.Reason))) << Log.Dump();
		// The log gives the reason for a refusal but not the key itself.
		EXPECT_FALSE(Log.Contains(ToLogText(Case.Key))) << Log.Dump();
	}
	// Both keys are valid on their own; giving two is what gets the request refused.
	const httplib::Result Twice = Collector.MakeClient().Post((CollectorPath + "?" + CollectorQuery).c_str(),
		{{"Idempotency-Key", KeyA}, {"Idempotency-Key", KeyB}}, Aged({"Start"}, "+00:00:01.000"), "application/json");
	ASSERT_TRUE(Twice);
	EXPECT_EQ(Twice->status, 400);
	EXPECT_NE(Twice->body.find("the Idempotency-Key header is given 2 times"), std::string::npos) << Twice->body;
	EXPECT_FALSE(Log.Contains(ToLogText(KeyA))) << Log.Dump();

	EXPECT_EQ(Collector.Server.GetStore().CountEvents(), 0);
	// One refusal for each case and one for the request with two headers, 7 in all.
	EXPECT_EQ(Collector.Server.GetStats().Refused, std::size(Cases) + 1);
	EXPECT_EQ(Collector.Server.GetStats().RepeatsDropped, 0u);
	// An empty value never reaches the collector over HTTP (see StoresAnUploadOncePerKey).
	std::string Reason;
	EXPECT_FALSE(IsValidIdempotencyKey("", Reason));
	EXPECT_EQ(Reason, "the Idempotency-Key header is empty");
}

TEST(CollectorRepeatTest, LegacyRequestsIgnoreTheHeader)
{
	FTestCollector Collector;
	// The same key twice and then one with a space, which a JSON upload would be refused for. All
	// three requests are stored.
	for (const std::string& Key : {KeyA, KeyA, std::string("bad key")})
	{
		const httplib::Result Result = Collector.MakeClient().Get("/SendEvent.1?SessionID=s&AppID=a&AppVersion=v&UserID=u&EventName=Kill", {{"Idempotency-Key", Key}});
		ASSERT_TRUE(Result);
		EXPECT_EQ(Result->status, 200) << Result->body;
	}
	EXPECT_EQ(Collector.Server.GetStore().CountEvents(), 3);
	EXPECT_EQ(Collector.Server.GetStats().RepeatsDropped, 0u);
	EXPECT_EQ(Collector.Server.GetStats().Refused, 0u);
}

TEST(CollectorRepeatTest, StoresOnceWhenResendsRace)
{
	FTestCollector Collector;
	std::vector<std::thread> Senders;
	std::atomic<int> Answered = 0;
	for (int Thread = 0; Thread < 8; ++Thread)
	{
		// Thread is captured by value, since the loop goes on changing it while the sender runs.
		Senders.emplace_back([&Collector, &Answered, Thread] {
			// Each sender gives its own age, such as +00:00:03.000 for thread 3; the single digit
			// fits because there are only eight. Whichever arrives first is stored, so the ages
			// are not checked below.
			const httplib::Result Result = Collector.PostWithKey(Aged({"Start", "End"}, "+00:00:0" + std::to_string(Thread) + ".000"), KeyA);
			Answered += Result && Result->status == 200 ? 1 : 0;
		});
	}
	for (std::thread& Sender : Senders)
	{
		Sender.join();
	}
	EXPECT_EQ(Answered, 8);
	// One sender stores its two events and the other seven are repeats. Looking up the key and
	// storing it must be one step, or two senders could both find it new.
	EXPECT_EQ(Collector.Server.GetStore().CountRequests(), 1);
	EXPECT_EQ(Collector.Server.GetStore().CountEvents(), 2);
	EXPECT_EQ(Collector.Server.GetStore().CountRepeats(), 7);
	EXPECT_EQ(Collector.Server.GetStats().RepeatsDropped, 7u);
}
