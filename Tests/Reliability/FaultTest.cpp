// Faults: collectors that fail on purpose. A collector that answers 503 now and then, or a primary
// that refuses connections, loses no event while the retry limit (the number of alternative
// servers) covers the failures; servers that hang, trickle or cut their answers never make the
// provider or the process hang, and what is in flight stays within the connection limit.
#include "AnalyticsProviderVQDelivery.h"
#include "ChildProcess.h"
#include "FaultSocketServer.h"
#include "ReliabilitySupport.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <thread>

namespace
{
	using FClock = std::chrono::steady_clock;

	double SecondsSince(FClock::time_point Start)
	{
		return std::chrono::duration<double>(FClock::now() - Start).count();
	}

	// One way for a server to fail, served on a port: a raw-socket server, or a refusing port.
	struct FFailingServer
	{
		explicit FFailingServer(std::optional<EFaultBehaviour> Behaviour)
			: Socket(Behaviour ? std::make_unique<FFaultSocketServer>(*Behaviour) : nullptr)
			, Port(Socket ? Socket->Port() : FindRefusingPort())
		{
		}

		FString BaseUrl() const { return FString::Printf(TEXT("http://127.0.0.1:%d/"), Port); }

		std::unique_ptr<FFaultSocketServer> Socket;
		int32 Port;
	};

	const char* Describe(std::optional<EFaultBehaviour> Behaviour)
	{
		return Behaviour ? LexToString(*Behaviour) : "refuses connections";
	}

	const std::optional<EFaultBehaviour> FailingKinds[] = {
		std::nullopt,
		EFaultBehaviour::Silent,
		EFaultBehaviour::OneBytePerSecond,
		EFaultBehaviour::CloseMidAnswer,
	};
}

class FaultTest : public FReliabilityTest
{
protected:
	// Retries start as soon as they are due, so each test's schedule needs no clock moves.
	FScopedConsoleValue NoBackoff{ TEXT("Http.RetryBackoffBaseSeconds"), TEXT("0") };
};

// The retry limit is the number of alternative servers: with one, each payload has two attempts.
// The collector fails requests 5, 10, 15, ... by their arrival number, and payloads go one at a
// time, so a failed attempt's retry is the next request and always succeeds. (With several
// payloads in flight, a retry may draw another multiple of five, and the policy then allows the
// loss of that payload.)
TEST_F(FaultTest, EveryEventArrivesWhenTheCollectorAnswers503ToOneRequestInFive)
{
	constexpr int32 Payloads = 100;
	constexpr int32 EventsPerPayload = 50;
	FCollectorSettings Failing;
	Failing.Faults.FailEvery = 5;
	Failing.Faults.FailStatus = 503;
	FCollectorServer& Primary = StartCollector(Failing);
	FCollectorServer& Alternative = StartCollector();
	FAnalyticsVQ::Config Config = MakeConfig(BaseUrl(Primary));
	Config.AltAPIServersVQ = { Domain(Alternative.GetPort()) };
	FProviderPtr Provider = MakeProvider(Config);

	for (int32 Payload = 0; Payload < Payloads; ++Payload)
	{
		for (int32 Event = 0; Event < EventsPerPayload; ++Event)
		{
			Provider->RecordEvent(TEXT("Retried"), { FAnalyticsEventAttribute(TEXT("Seq"), int64(Payload * EventsPerPayload + Event)) });
		}
		Provider->BlockUntilFlushed(30.0f);
	}

	const FArrivalCount Count = CountArrivals({ &Primary.GetStore(), &Alternative.GetStore() }, "Retried", "Seq", Payloads * EventsPerPayload);
	const FCollectorStats Stats = Primary.GetStats();
	EXPECT_EQ(Count.Once, Count.Expected) << Count;
	EXPECT_EQ(Count.Duplicates + Count.Missing + Count.Foreign, 0) << Count;
	// Every fifth request failed and was sent once more.
	EXPECT_EQ(Stats.InjectedFailures, Stats.Requests / 5);
	EXPECT_EQ(Stats.Requests, uint64(Payloads) + Stats.InjectedFailures);
	EXPECT_EQ(Stats.StoredRequests, uint64(Payloads));
	// A 503 is an answer, so the retry stays on the primary's domain.
	EXPECT_EQ(Alternative.GetStats().Requests, 0u);
	std::printf("[ figures  ] 503 one in five, one alternative: %s; %llu requests, %llu answered 503\n",
		testing::PrintToString(Count).c_str(), (unsigned long long)Stats.Requests, (unsigned long long)Stats.InjectedFailures);
}

// Twelve payloads leave in one flush towards a primary that refuses connections. Each failure to
// connect moves the shared domain index once, so every retry, and every later request, goes to
// the alternative.
TEST_F(FaultTest, EveryEventArrivesAtTheAlternativeWhenThePrimaryRefusesConnections)
{
	constexpr int32 Events = 1200;
	FCollectorServer& Alternative = StartCollector();
	FAnalyticsVQ::Config Config = MakeConfig(FString::Printf(TEXT("http://127.0.0.1:%d/"), FindRefusingPort()));
	Config.AltAPIServersVQ = { Domain(Alternative.GetPort()) };
	Config.MaximumPayloadSize = 6000;
	FProviderPtr Provider = MakeProvider(Config);

	for (int32 Event = 0; Event < Events; ++Event)
	{
		Provider->RecordEvent(TEXT("Moved"), { FAnalyticsEventAttribute(TEXT("Seq"), int64(Event)) });
	}
	Provider->BlockUntilFlushed(30.0f);
	for (int32 Event = Events; Event < 2 * Events; ++Event)
	{
		Provider->RecordEvent(TEXT("Moved"), { FAnalyticsEventAttribute(TEXT("Seq"), int64(Event)) });
	}
	Provider->BlockUntilFlushed(30.0f);

	const FArrivalCount Count = CountArrivals({ &Alternative.GetStore() }, "Moved", "Seq", 2 * Events);
	EXPECT_EQ(Count.Once, Count.Expected) << Count;
	EXPECT_EQ(Count.Duplicates + Count.Missing + Count.Foreign, 0) << Count;
	std::printf("[ figures  ] refused primary, one alternative: %s; %llu requests at the alternative\n",
		testing::PrintToString(Count).c_str(), (unsigned long long)Alternative.GetStats().Requests);
}

// Six payloads, each with one retry, against each failing server with at most 3 connections per
// host and 1 s timeouts: BlockUntilFlushed returns once every attempt has ended, long before its
// own 60 s, and the server never held more connections than the limit.
TEST_F(FaultTest, FailingServersEndEveryRequestWithinTheTimeoutsAndTheConnectionLimit)
{
	constexpr int32 Payloads = 6;
	constexpr int32 Limit = 3;
	const FScopedConsoleValue Settings[] = {
		{ TEXT("Http.ConnectTimeoutSeconds"), TEXT("1") },
		{ TEXT("Http.TotalTimeoutSeconds"), TEXT("1") },
		{ TEXT("Http.LowSpeedLimitBytesPerSecond"), TEXT("100") },
		{ TEXT("Http.LowSpeedTimeSeconds"), TEXT("1") },
		{ TEXT("Http.MaxConnectionsPerHost"), TEXT("3") },
	};
	RestartHttp();
	for (const std::optional<EFaultBehaviour> Kind : FailingKinds)
	{
		SCOPED_TRACE(Describe(Kind));
		FFailingServer Primary(Kind);
		FFailingServer Alternative(Kind);
		FAnalyticsVQ::Config Config = MakeConfig(Primary.BaseUrl());
		Config.AltAPIServersVQ = { Domain(Alternative.Port) };
		// Each event is a payload of its own.
		Config.MaximumPayloadSize = 1;
		FProviderPtr Provider = MakeProvider(Config);
		for (int32 Index = 0; Index < Payloads; ++Index)
		{
			Provider->RecordEvent(TEXT("Doomed"), { FAnalyticsEventAttribute(TEXT("Index"), Index) });
		}

		const FClock::time_point Start = FClock::now();
		Provider->BlockUntilFlushed(60.0f);
		const double Blocked = SecondsSince(Start);
		// Within its timeout BlockUntilFlushed also sends again what failed, once its backoff ends.
		const uint64 Resent = GetAnalyticsDeliveryStats(*Provider).RetriedRequests;
		Provider.Reset();
		// Two attempts per payload, 3 at a time, each ended by the 1 s limit at the latest.
		constexpr double Bound = (2.0 * Payloads / Limit) * 1.0 + 10.0;
		EXPECT_LT(Blocked, Bound);
		if (Primary.Socket)
		{
			EXPECT_TRUE(Primary.Socket->WaitUntilAllClosed(10.0)) << Primary.Socket->Open() << " still open";
			// Failures after connecting are retried on the same domain: 2 attempts per request.
			EXPECT_EQ(Primary.Socket->Accepted(), 2 * (Payloads + int32(Resent)));
			EXPECT_EQ(Alternative.Socket->Accepted(), 0);
			EXPECT_LE(Primary.Socket->PeakOpen(), Limit);
		}
		std::printf("[ figures  ] server that %s: BlockUntilFlushed returned after %.2f s; %d connections, at most %d open at once\n",
			Describe(Kind), Blocked, Primary.Socket ? Primary.Socket->Accepted() : 0, Primary.Socket ? Primary.Socket->PeakOpen() : 0);
	}
}

// A process whose requests hang or fail ends on its own once it drops its provider and returns
// from main: the HTTP module's shutdown at exit cancels what is still in flight.
TEST_F(FaultTest, ProcessEndsWithinTheTimeoutsWhileItsRequestsFail)
{
	for (const std::optional<EFaultBehaviour> Kind : FailingKinds)
	{
		SCOPED_TRACE(Describe(Kind));
		FFailingServer Primary(Kind);
		FFailingServer Alternative(Kind);
		FChildProcess Child(TEXT("FaultClientChild"), { Primary.BaseUrl(), Domain(Alternative.Port) });
		ASSERT_TRUE(Child.IsStarted());
		FString Line;
		ASSERT_TRUE(Child.ReadLine(Line)) << "no line from the child";
		EXPECT_EQ(Line.ToUTF8(), "sent");
		const FClock::time_point Sent = FClock::now();
		ASSERT_TRUE(Child.ReadLine(Line)) << "the child did not drop its provider";
		EXPECT_EQ(Line.ToUTF8(), "dropped");

		// Real time, since the child runs on real clocks: it must be gone well within the bound.
		constexpr double Bound = 15.0;
		while (Child.IsRunning() && SecondsSince(Sent) < Bound)
		{
			std::this_thread::sleep_for(std::chrono::milliseconds(5));
		}
		const double Ended = SecondsSince(Sent);
		EXPECT_FALSE(Child.IsRunning()) << "still running after " << Ended << " s";
		EXPECT_EQ(Child.Wait(), 0);
		if (Primary.Socket)
		{
			EXPECT_TRUE(Primary.Socket->WaitUntilAllClosed(10.0));
		}
		std::printf("[ figures  ] child against a server that %s: exited %.2f s after sending\n", Describe(Kind), Ended);
	}
}
