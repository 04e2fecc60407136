#include "CollectorTestClient.h"
#include "LogCapture.h"

namespace
{
	// A valid payload of exactly Size bytes: one event whose attribute is padded to fit.
	std::string PayloadOfSize(size_t Size)
	{
		const std::string Head = R"({"Events":[{"EventName":"Big","DateOffset":"+00:00:00.000","Pad":")";
		const std::string Tail = R"("}]})";
		return Head + std::string(Size - Head.size() - Tail.size(), 'x') + Tail;
	}
}

TEST(CollectorLimitsTest, RefusesABodyOverTheLimitWith413)
{
	FCollectorSettings Settings;
	Settings.MaxBodyBytes = 1024;
	FLogCapture Log;
	FTestCollector Collector(Settings);

	const httplib::Result AtLimit = Collector.Post(PayloadOfSize(1024));
	ASSERT_TRUE(AtLimit);
	EXPECT_EQ(AtLimit->status, 200) << AtLimit->body;

	const httplib::Result OverLimit = Collector.Post(PayloadOfSize(1025));
	ASSERT_TRUE(OverLimit);
	EXPECT_EQ(OverLimit->status, 413);
	EXPECT_NE(OverLimit->body.find("larger than the limit of 1024 bytes"), std::string::npos) << OverLimit->body;
	EXPECT_TRUE(Log.Contains(TEXT("larger than the limit of 1024 bytes"))) << Log.Dump();
	EXPECT_EQ(Collector.Server.GetStore().CountEvents(), 1);
	EXPECT_EQ(Collector.Server.GetStats().OverLimit, 1u);
}

TEST(CollectorLimitsTest, AnswersAConnectionOverTheLimitWith503)
{
	FCollectorSettings Settings;
	Settings.MaxConnections = 1;
	// The held connection must outlive a slow (sanitizer) run between the two requests.
	Settings.KeepAliveSeconds = 10;
	FLogCapture Log;
	FTestCollector Collector(Settings);

	// The first client keeps its connection, and so the only place, open.
	// Closed by destroying it: the library's stop() unlocks a mutex that its uninstrumented half
	// locked, which the thread sanitizer reports.
	auto Holder = std::make_unique<httplib::Client>(Collector.MakeClient());
	Holder->set_keep_alive(true);
	const httplib::Result Held = Holder->Post((CollectorPath + "?" + CollectorQuery).c_str(), PayloadOf({"Held"}), "application/json");
	ASSERT_TRUE(Held);
	EXPECT_EQ(Held->status, 200);

	const httplib::Result Refused = Collector.Post(PayloadOf({"Refused"}));
	ASSERT_TRUE(Refused);
	EXPECT_EQ(Refused->status, 503);
	EXPECT_NE(Refused->body.find("at most 1 connections at a time"), std::string::npos) << Refused->body;
	EXPECT_EQ(Refused->get_header_value("Connection"), "close");
	EXPECT_TRUE(Log.Contains(TEXT("all 1 connections are in use"))) << Log.Dump();

	// Once the first connection closes, its place is free again. The server learns of the close a
	// moment later, so the next request may still be turned away until then.
	Holder.reset();
	int Status = 0;
	const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
	while (Status != 200 && std::chrono::steady_clock::now() < Deadline)
	{
		const httplib::Result Retry = Collector.Post(PayloadOf({"Later"}));
		Status = Retry ? Retry->status : 0;
	}
	EXPECT_EQ(Status, 200);
	EXPECT_EQ(Collector.Server.GetStore().CountEventsByName().count("Refused"), 0u);
}
