#include "CollectorTestClient.h"
#include "LogCapture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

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

namespace
{
	// A loopback TCP connection to Port that the test writes raw bytes into.
	int ConnectRaw(int Port)
	{
		const int Socket = ::socket(AF_INET, SOCK_STREAM, 0);
		sockaddr_in Address {};
		Address.sin_family = AF_INET;
		Address.sin_port = htons(uint16_t(Port));
		Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		EXPECT_EQ(::connect(Socket, reinterpret_cast<sockaddr*>(&Address), sizeof(Address)), 0);
		return Socket;
	}

	// Everything the server writes until it closes the connection (at most 30 s).
	std::string ReadUntilClosed(int Socket)
	{
		timeval Timeout {30, 0};
		setsockopt(Socket, SOL_SOCKET, SO_RCVTIMEO, &Timeout, sizeof(Timeout));
		std::string Answer;
		char Buffer[1024];
		ssize_t Received = 0;
		while ((Received = ::recv(Socket, Buffer, sizeof(Buffer), 0)) > 0)
		{
			Answer.append(Buffer, size_t(Received));
		}
		return Answer;
	}
}

TEST(CollectorLimitsTest, ClosesAConnectionWhoseRequestDoesNotArriveWholeInTime)
{
	FCollectorSettings Settings;
	Settings.MaxConnections = 1;
	Settings.RequestTimeoutMs = 400;
	FLogCapture Log;
	FTestCollector Collector(Settings);

	// A client that sends its headers a byte at a time, each well within the library's per-read
	// timeout, holds the only place until the whole request runs out of time.
	const int Slow = ConnectRaw(Collector.Server.GetPort());
	const std::string Start = "POST " + CollectorPath + "?" + CollectorQuery + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: ";
	ASSERT_EQ(::send(Slow, Start.data(), Start.size(), MSG_NOSIGNAL), ssize_t(Start.size()));
	std::atomic<bool> bClosed = false;
	std::atomic<int> Sent = 0;
	std::thread Dribble([&] {
		// Paced as a slow client is; bounded to 10 s, far past the 0.4 s the request may take.
		for (int Byte = 0; Byte < 200 && !bClosed; ++Byte, ++Sent)
		{
			if (::send(Slow, "a", 1, MSG_NOSIGNAL) != 1)
			{
				break;
			}
			std::this_thread::sleep_for(std::chrono::milliseconds(50));
		}
	});
	const std::string Answer = ReadUntilClosed(Slow);
	bClosed = true;
	Dribble.join();
	::close(Slow);

	EXPECT_EQ(Answer.rfind("HTTP/1.1 408", 0), 0u) << Answer;
	EXPECT_NE(Answer.find("did not arrive whole within 400 ms"), std::string::npos) << Answer;
	EXPECT_LT(Sent.load(), 200) << "the server closed the connection only when the client stopped";
	EXPECT_TRUE(Log.Contains(TEXT("its request did not arrive whole within 400 ms"))) << Log.Dump();
	const FCollectorStats Stats = Collector.Server.GetStats();
	EXPECT_EQ(Stats.TimedOut, 1u);
	EXPECT_EQ(Stats.RefusedByReason.at("too slow"), 1u);

	// The place is free again for a client that sends.
	const httplib::Result Upload = Collector.Post(PayloadOf({"AfterSlow"}));
	ASSERT_TRUE(Upload);
	EXPECT_EQ(Upload->status, 200) << Upload->body;
}

TEST(CollectorLimitsTest, GivesEachRequestOfAKeptConnectionItsOwnTime)
{
	FCollectorSettings Settings;
	Settings.RequestTimeoutMs = 1000;
	Settings.KeepAliveSeconds = 30;
	FTestCollector Collector(Settings);
	httplib::Client Client = Collector.MakeClient();
	Client.set_keep_alive(true);
	// Requests on one connection for longer in all than one request may take: each is on time.
	const auto Start = std::chrono::steady_clock::now();
	int Sent = 0;
	while (std::chrono::steady_clock::now() - Start < std::chrono::milliseconds(1500) && Sent < 100000)
	{
		const httplib::Result Result = Client.Post((CollectorPath + "?" + CollectorQuery).c_str(), PayloadOf({"Kept"}), "application/json");
		ASSERT_TRUE(Result);
		ASSERT_EQ(Result->status, 200) << Result->body;
		++Sent;
	}
	EXPECT_EQ(Collector.Server.GetStats().TimedOut, 0u);
	EXPECT_EQ(Collector.Server.GetStore().CountEvents(), Sent);
}
