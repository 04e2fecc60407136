// What the delivery reliability tests share: a fixture whose spool lives in a temp directory named
// by an engine ini of its own (VQ_ENGINE_INI, which child processes inherit, so a child and the
// test are two launches of one game), and whose test clock starts at the real UTC time, so that
// children (on real clocks) and the test agree on how old a spooled event is; numbered events
// recorded and counted per number; launches of DeliveryChild; and a front server on 127.0.0.1
// that answers as the test's script says or passes the request on to a collector.
//
// Threads: the fixture and the helpers run on the test's thread (the core ticker's). The front
// server answers on its own threads, where the script runs.
#pragma once

#include "AnalyticsProviderVQDelivery.h"
#include "ChildProcess.h"
#include "LoopbackServer.h"
#include "ReliabilitySupport.h"
#include "TempDir.h"

#include <functional>
#include <map>
#include <optional>
#include <unordered_map>

// How often each number arrived in a collector's store ("Numbered" events, attribute "N").
std::unordered_map<int64, int32> CountNumbers(const FCollectorStore& Store);

// The "name=value" fields of a DeliveryChild "stats" line.
using FChildStats = std::map<std::string, uint64>;

// Reads lines until one starts with "stats "; its fields, or none when the output ended first.
std::optional<FChildStats> ReadChildStats(FChildProcess& Child, double TimeoutSeconds = 60.0);

// Answers a request itself when the script fills Response and returns true; otherwise passes it
// on to the collector and sends back the collector's answer.
class FFrontServer
{
public:
	using FScript = std::function<bool(size_t Index, httplib::Response& Response)>;

	FFrontServer(const FCollectorServer& Collector, FScript InScript);

	FString BaseUrl() const { return Server.BaseUrlText(); }
	// The host clock at each request's arrival, in arrival order.
	std::vector<double> ArrivalTimes() const;

private:
	void PassOn(const httplib::Request& Request, httplib::Response& Response) const;

	const int32 CollectorPort;
	const FScript Script;
	FLoopbackServer Server;
};

class FDeliveryReliabilityTest : public FReliabilityTest
{
protected:
	void SetUp() override;
	void TearDown() override;

	// Rewrites the engine ini: the spool root (the directory RootName in Temp, or SpoolDirectory
	// as Lines give it), then Lines (more keys of [AnalyticsVQ.Delivery]).
	void WriteDeliveryIni(const std::string& Lines = std::string(), const std::string& RootName = "Spool");
	// The spool directory of the tests' application ID, and how many spool files it holds.
	std::string AppSpoolDir() const;
	int32 SpoolFileCount() const;
	// Waits (real time, at most 2 s: a completion removes its file just after it counts) until
	// the spool holds Count files; false when it does not by then. A provider that has recorded
	// keeps a file ready for its next payload, so this is for after it is gone.
	bool WaitForSpoolFiles(int32 Count) const;

	// A child of DeliveryChild: Mode, Server, then "--name=value" options.
	static std::unique_ptr<FChildProcess> StartChild(const char* Mode, const FString& Server, const TArray<FString>& Options = {},
		const TArray<FString>& ExtraEnv = {});

	static void RecordNumbered(IAnalyticsProviderVQ& Provider, int64 First, int64 Count);
	// One frame, then a wait (real time, for the HTTP thread, at most 10 s) until no request of
	// Provider is in flight: with the spool on, that is when no payload bytes are held. With
	// bMemoryMayHold (no spool: payloads may wait in memory) the wait also ends once the outcomes
	// stayed the same for 50 ms.
	FAnalyticsDeliveryStats SettledFrame(IAnalyticsProviderVQ& Provider, double StepSeconds, bool bMemoryMayHold = false);
	// Settled frames until Done holds; false when MaxFrames passed first.
	bool FrameUntil(IAnalyticsProviderVQ& Provider, const std::function<bool(const FAnalyticsDeliveryStats&)>& Done,
		int32 MaxFrames = 400, double StepSeconds = 1.0, bool bMemoryMayHold = false);

	FTempDir Temp;

private:
	std::optional<std::string> SavedIni;
	std::string RootName = "Spool";
};
