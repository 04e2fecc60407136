// Shared parts of the provider, upload, module and convenience tests: a fixture that owns the host
// test clock, keeps the "HTTP" module loaded and drives frames of the core ticker, with helpers
// for the collector (a FLoopbackServer on 127.0.0.1) that the providers send to and for reading
// the payloads it received.
//
// Threads: everything here runs on the test's thread, which is also the core ticker's.
#pragma once

#include "AnalyticsProviderVQ.h"
#include "LogCapture.h"
#include "LoopbackServer.h"
#include "TestClock.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

// The loopback server, made sure to be serving before it stops: stopping a server whose listening
// loop has not started yet would leave that loop waiting for a connection forever.
class FTestCollector : public FLoopbackServer
{
public:
	using FLoopbackServer::FLoopbackServer;
	~FTestCollector();
};

// A port on 127.0.0.1 where nothing listens (bound once, then released).
int FindClosedPort();

using FNames = std::vector<std::string>;

// The event names of a collector payload, in the order of its "Events".
FNames EventNames(const std::string& Payload);
FNames EventNames(const FCapturedRequest& Request);

// Waits until Log holds Count lines containing Text (written on another thread, such as a request
// completion); false when TimeoutSeconds of real time passed first.
bool WaitForLog(const FLogCapture& Log, const FString& Text, int32 Count = 1, double TimeoutSeconds = 10.0);

class FProviderTest : public ::testing::Test
{
protected:
	void SetUp() override;
	void TearDown() override;

	// A collector-protocol configuration for Server with the key "TestKey".
	static FAnalyticsVQ::Config MakeConfig(const FString& Server);
	// A provider owned by a shared pointer (so its weak self-reference is set), as the factory makes it.
	static TSharedPtr<FAnalyticsProviderVQ> MakeProvider(const FAnalyticsVQ::Config& Config);
	// One frame of the host loop: the frame counter moves on and the core ticker runs once.
	static void Frame();
	// Ticks frames, moving the test clock by StepSeconds before each, until the collector holds
	// Count requests; the wait between frames is for the HTTP thread, not for a schedule.
	static bool TickUntil(FHostTestClock& Clock, const FLoopbackServer& Collector, size_t Count, double StepSeconds = 1.0);

	std::unique_ptr<FHostTestClock> Clock;
	ELogVerbosity::Type SavedVerbosity = ELogVerbosity::Log;
};
