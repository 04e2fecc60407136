/*
 * Gives each test a known starting point and lets it watch real providers from outside. SetUp
 * clears the command line and installs a test clock, MakeProvider builds a provider from a
 * MakeConfig result, and TickUntil moves clock and ticker on until the collector has its requests.
 * Waits on the network and the log run on real time, apart from the test clock.
 */
#include "ProviderTestSupport.h"

#include "CommandLine.h"
#include "HttpModule.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

FTestCollector::~FTestCollector()
{
	// A derived destructor runs before its base's, so this request is answered before the server
	// stops; the reply itself is ignored.
	httplib::Client Client("127.0.0.1", Port());
	Client.set_connection_timeout(5);
	Client.Get("/ready");
}

int FindClosedPort()
{
	const int Socket = ::socket(AF_INET, SOCK_STREAM, 0);
	sockaddr_in Address{};
	Address.sin_family = AF_INET;
	Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	// Zero lets the kernel choose a free port, which getsockname then reads back.
	Address.sin_port = 0;
	socklen_t Length = sizeof(Address);
	::bind(Socket, reinterpret_cast<sockaddr*>(&Address), sizeof(Address));
	::getsockname(Socket, reinterpret_cast<sockaddr*>(&Address), &Length);
	::close(Socket);
	return ntohs(Address.sin_port);
}

FNames EventNames(const std::string& Payload)
{
	FNames Names;
	const nlohmann::json Parsed = nlohmann::json::parse(Payload);
	for (const auto& Event : Parsed.at("Events"))
	{
		Names.push_back(Event.at("EventName").get<std::string>());
	}
	return Names;
}

FNames EventNames(const FCapturedRequest& Request)
{
	return EventNames(Request.Body);
}

bool WaitForLog(const FLogCapture& Log, const FString& Text, int32 Count, double TimeoutSeconds)
{
	const auto Deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(TimeoutSeconds);
	// The count is checked before the deadline, so lines already present succeed even with a zero
	// timeout.
	while (Log.Count(Text) < Count)
	{
		if (std::chrono::steady_clock::now() > Deadline)
		{
			return false;
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(2));
	}
	return true;
}

void FProviderTest::SetUp()
{
	FCommandLine::Set(TEXT(""));
	FModuleManager::Get().LoadModule(TEXT("HTTP"));
	SavedVerbosity = LogAnalytics.GetVerbosity();
	Clock = std::make_unique<FHostTestClock>(1000.0);
	// Every test starts on a frame that no earlier flush used.
	GFrameCounter += 10;
}

void FProviderTest::TearDown()
{
	Clock.reset();
	LogAnalytics.SetVerbosity(SavedVerbosity);
	FCommandLine::Set(TEXT(""));
}

FAnalyticsVQ::Config FProviderTest::MakeConfig(const FString& Server)
{
	FAnalyticsVQ::Config Config;
	Config.APIKeyVQ = TEXT("TestKey");
	Config.APIServerVQ = Server;
	Config.AppVersionVQ = TEXT("1.0");
	return Config;
}

TSharedPtr<FAnalyticsProviderVQ> FProviderTest::MakeProvider(const FAnalyticsVQ::Config& Config)
{
	TSharedRef<FAnalyticsProviderVQ> Provider = MakeShared<FAnalyticsProviderVQ>(Config);
	// Needs the shared reference, which exists only once construction is over.
	Provider->SetTickOwner(Provider);
	return Provider;
}

void FProviderTest::Frame()
{
	++GFrameCounter;
	FTSTicker::GetCoreTicker().Tick(0.0f);
}

bool FProviderTest::TickUntil(FHostTestClock& TestClock, const FLoopbackServer& Collector, size_t Count, double StepSeconds)
{
	// At most 200 frames, each waiting up to 0.05 seconds: about ten real seconds, or 200 on the
	// test clock with one-second steps.
	for (int32 Attempt = 0; Attempt < 200; ++Attempt)
	{
		TestClock.Advance(StepSeconds);
		Frame();
		if (Collector.WaitForRequests(Count, 0.05))
		{
			return true;
		}
	}
	return false;
}
