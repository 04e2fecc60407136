/*
 * Carries out the steps of the delivery reliability tests: numbered events go into a provider, the
 * test clock advances frame by frame, and the numbers that reached a collector's store are
 * tallied. SetUp points the engine ini at the temp directory and replaces the clock before a
 * provider is made; TearDown puts the environment back. SettledFrame joins two kinds of time: it
 * moves the test clock one step, then waits in real time for the requests to finish, and
 * FrameUntil repeats it until a condition on the counters holds. The front server stands between
 * provider and collector and asks the test's script about each request first.
 */
#include "DeliverySupport.h"

#include "ConfigCache.h"

#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <tuple>

namespace
{
	// The first word must be exactly "stats"; any other line, an empty one included, gives no
	// result. "stats recorded=3000 delivered=0" becomes { recorded: 3000, delivered: 0 }.
	std::optional<FChildStats> ParseChildStats(const FString& Line)
	{
		std::istringstream Fields(Line.ToUTF8());
		std::string Field;
		if (!(Fields >> Field) || Field != "stats")
		{
			return std::nullopt;
		}
		FChildStats Stats;
		while (Fields >> Field)
		{
			// Split at the first equals sign; a field without one is skipped, and a value that
			// does not start with a number counts as 0.
			const size_t Equals = Field.find('=');
			if (Equals != std::string::npos)
			{
				Stats[Field.substr(0, Equals)] = std::strtoull(Field.c_str() + Equals + 1, nullptr, 10);
			}
		}
		return Stats;
	}
}

std::unordered_map<int64, int32> CountNumbers(const FCollectorStore& Store)
{
	std::unordered_map<int64, int32> Counts;
	std::vector<FStoredEvent> Events;
	std::string Error;
	if (!Store.ReadEvents(Events, Error))
	{
		// An unreadable store fails the test but does not end it: the caller goes on with an empty
		// map.
		ADD_FAILURE() << "cannot read the collector's store: " << Error;
		return Counts;
	}
	for (const FStoredEvent& Event : Events)
	{
		// Events of other names, and those whose N is absent or not an integer, are left out of
		// the tally.
		const nlohmann::json* Value = Event.Event.Name == "Numbered" ? Event.FindAttribute("N") : nullptr;
		if (Value && Value->is_number_integer())
		{
			++Counts[Value->get<int64>()];
		}
	}
	return Counts;
}

std::optional<FChildStats> ReadChildStats(FChildProcess& Child, double TimeoutSeconds)
{
	FString Line;
	// Other output of the child is read and discarded; the timeout is passed anew for each line.
	while (Child.ReadLine(Line, TimeoutSeconds))
	{
		if (std::optional<FChildStats> Stats = ParseChildStats(Line))
		{
			return Stats;
		}
	}
	return std::nullopt;
}

// The handler uses CollectorPort and Script, so both are declared before Server: they exist before
// it starts and outlive it at destruction.
FFrontServer::FFrontServer(const FCollectorServer& Collector, FScript InScript)
	: CollectorPort(Collector.GetPort())
	, Script(std::move(InScript))
	, Server([this](const httplib::Request& Request, httplib::Response& Response, size_t Index) {
		// An empty script passes every request on.
		if (!Script || !Script(Index, Response))
		{
			PassOn(Request, Response);
		}
		// The client then opens a connection per request, so stopping the server waits for none.
		Response.set_header("Connection", "close");
	})
{
}

std::vector<double> FFrontServer::ArrivalTimes() const
{
	std::vector<double> Times;
	for (const FCapturedRequest& Request : Server.Requests())
	{
		Times.push_back(Request.ArrivedAt);
	}
	return Times;
}

// Forwards the target, the body, the content type and the two headers named below; of the answer,
// only status and body go back.
void FFrontServer::PassOn(const httplib::Request& Request, httplib::Response& Response) const
{
	httplib::Client Client("127.0.0.1", CollectorPort);
	Client.set_connection_timeout(5);
	Client.set_read_timeout(30);
	httplib::Headers Headers;
	for (const char* Name : { "Idempotency-Key", "User-Agent" })
	{
		if (Request.has_header(Name))
		{
			Headers.emplace(Name, Request.get_header_value(Name));
		}
	}
	const httplib::Result Result = Client.Post(Request.target, Headers, Request.body, Request.get_header_value("Content-Type"));
	// A false Result means that no HTTP answer came, which the client sees as 502; a collector's
	// own error status passes through unchanged.
	Response.status = Result ? Result->status : 502;
	Response.set_content(Result ? Result->body : std::string("the collector did not answer"), "text/plain");
}

void FDeliveryReliabilityTest::SetUp()
{
	FReliabilityTest::SetUp();
	const char* Ini = std::getenv("VQ_ENGINE_INI");
	// Remembers "not set" apart from any value, so that TearDown can unset the variable again.
	SavedIni = Ini ? std::optional<std::string>(Ini) : std::nullopt;
	setenv("VQ_ENGINE_INI", Temp.Native(TEXT("Engine.ini")).c_str(), 1);
	WriteDeliveryIni();
	// The real clocks come back while no test clock exists.
	Clock.reset();
	Clock = std::make_unique<FHostTestClock>(1000.0, FDateTime::UtcNow());
}

void FDeliveryReliabilityTest::TearDown()
{
	FReliabilityTest::TearDown();
	if (SavedIni)
	{
		setenv("VQ_ENGINE_INI", SavedIni->c_str(), 1);
	}
	else
	{
		unsetenv("VQ_ENGINE_INI");
	}
	// Drops the values cached from this test's ini, so that the next test does not read them.
	GConfig->ClearAll();
}

void FDeliveryReliabilityTest::WriteDeliveryIni(const std::string& Lines, const std::string& InRootName)
{
	// SpoolFileCount looks below RootName in Temp, even when Lines name a SpoolDirectory of their
	// own.
	RootName = InRootName;
	std::ofstream Ini(Temp.Native(TEXT("Engine.ini")));
	Ini << "[AnalyticsVQ.Delivery]\n";
	if (Lines.find("SpoolDirectory=") == std::string::npos)
	{
		Ini << "SpoolDirectory=" << Temp.Native(FString::FromUTF8(RootName.c_str())) << "\n";
	}
	Ini << Lines;
	// The file must be complete on disk before the cached settings are dropped, since the next
	// lookup may read it.
	Ini.close();
	GConfig->ClearAll();
}

std::string FDeliveryReliabilityTest::AppSpoolDir() const
{
	return Temp.Native(FString::FromUTF8((RootName + "/ReliabilityKey").c_str()));
}

int32 FDeliveryReliabilityTest::SpoolFileCount() const
{
	int32 Count = 0;
	std::error_code Error;
	// With the error code, a directory that does not exist yet counts as 0 files and does not
	// throw.
	for (const auto& Entry : std::filesystem::directory_iterator(AppSpoolDir(), Error))
	{
		Count += Entry.path().extension() == ".vqspool" ? 1 : 0;
	}
	return Count;
}

bool FDeliveryReliabilityTest::WaitForSpoolFiles(int32 Count) const
{
	const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
	while (SpoolFileCount() != Count && std::chrono::steady_clock::now() < Deadline)
	{
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}
	return SpoolFileCount() == Count;
}

std::unique_ptr<FChildProcess> FDeliveryReliabilityTest::StartChild(const char* Mode, const FString& Server, const TArray<FString>& Options,
	const TArray<FString>& ExtraEnv)
{
	TArray<FString> Args = { FString::FromUTF8(Mode), Server };
	Args.Append(Options);
	auto Child = std::make_unique<FChildProcess>(TEXT("DeliveryChild"), Args, ExtraEnv);
	EXPECT_TRUE(Child->IsStarted());
	return Child;
}

// Records First up to but not including First + Count: (100, 100) gives 100 to 199, so consecutive
// calls neither overlap nor leave gaps.
void FDeliveryReliabilityTest::RecordNumbered(IAnalyticsProviderVQ& Provider, int64 First, int64 Count)
{
	for (int64 Number = First; Number < First + Count; ++Number)
	{
		Provider.RecordEvent(TEXT("Numbered"), { FAnalyticsEventAttribute(TEXT("N"), Number) });
	}
}

FAnalyticsDeliveryStats FDeliveryReliabilityTest::SettledFrame(IAnalyticsProviderVQ& Provider, double StepSeconds, bool bMemoryMayHold)
{
	const auto Outcomes = [](const FAnalyticsDeliveryStats& Stats) {
		return std::make_tuple(Stats.DeliveredEvents, Stats.FailedRequests, Stats.DroppedEvents, Stats.PayloadBytesInMemory);
	};
	Frame(StepSeconds);
	const auto Start = std::chrono::steady_clock::now();
	// When the outcomes last differed; each change restarts the 50 ms of quiet that bMemoryMayHold
	// waits for.
	auto Changed = Start;
	FAnalyticsDeliveryStats Stats = GetAnalyticsDeliveryStats(Provider);
	while (Stats.PayloadBytesInMemory > 0 && std::chrono::steady_clock::now() - Start < std::chrono::seconds(10)
		&& !(bMemoryMayHold && std::chrono::steady_clock::now() - Changed > std::chrono::milliseconds(50)))
	{
		std::this_thread::sleep_for(std::chrono::microseconds(200));
		const FAnalyticsDeliveryStats Next = GetAnalyticsDeliveryStats(Provider);
		Changed = Outcomes(Next) == Outcomes(Stats) ? Changed : std::chrono::steady_clock::now();
		Stats = Next;
	}
	return Stats;
}

bool FDeliveryReliabilityTest::FrameUntil(IAnalyticsProviderVQ& Provider, const std::function<bool(const FAnalyticsDeliveryStats&)>& Done,
	int32 MaxFrames, double StepSeconds, bool bMemoryMayHold)
{
	for (int32 Index = 0; Index < MaxFrames; ++Index)
	{
		if (Done(SettledFrame(Provider, StepSeconds, bMemoryMayHold)))
		{
			return true;
		}
	}
	// One more look at the counters, for a completion that came after the last frame's check. With
	// 400 frames of 5 s, the clock has moved 2000 s by then.
	return Done(GetAnalyticsDeliveryStats(Provider));
}
