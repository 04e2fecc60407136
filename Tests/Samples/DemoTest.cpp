// The sample game, run as users run it: vq-demo against the vq-collector it starts, the crash
// path, the outage path, vq-demo against a vq-collector given with --server (honest, failing in a
// way resends repair, and refusing payloads), the database it keeps for a report, the spool of a
// run kept to itself, a collector that cannot start, and bad arguments.
#include "ChildProcess.h"
#include "DemoRun.h"
#include "LoopbackServer.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <filesystem>

namespace
{
	// vq-collector on a free port with a database file; stopped (SIGTERM) when the object goes.
	struct FCollectorProgram
	{
		std::string DatabasePath;
		std::unique_ptr<FChildProcess> Process;
		std::string Url;

		FCollectorProgram(const FTempDir& Dir, std::vector<std::string> ExtraArgs = {}, const TCHAR* Database = TEXT("events.db"))
			: DatabasePath(Dir.Native(Database))
		{
			TArray<FString> Args{ TEXT("--port"), TEXT("0"), TEXT("--db"), FString::FromUTF8(DatabasePath.c_str()) };
			for (const std::string& Arg : ExtraArgs)
			{
				Args.Add(FString::FromUTF8(Arg.c_str()));
			}
			Process = std::make_unique<FChildProcess>(TEXT("vq-collector"), Args);
			FString Line;
			EXPECT_TRUE(Process->ReadLine(Line)) << "vq-collector wrote nothing";
			const std::string Text = Line.ToUTF8();
			const size_t At = Text.find("http://127.0.0.1:");
			EXPECT_NE(At, std::string::npos) << Text;
			Url = At != std::string::npos ? Text.substr(At) + "/" : std::string();
		}

		~FCollectorProgram()
		{
			Process->Kill(SIGTERM);
			Process->Wait();
		}

		// GET Path as JSON; null when it does not answer 200 with JSON.
		nlohmann::json Get(const std::string& Path) const
		{
			httplib::Client Client(Url.substr(0, Url.size() - 1));
			const httplib::Result Answer = Client.Get(Path);
			return Answer && Answer->status == 200 ? nlohmann::json::parse(Answer->body, nullptr, false) : nlohmann::json();
		}
	};

	void ExpectEveryCheckHolds(const FDemoResult& Result)
	{
		EXPECT_FALSE(Result.Checks.empty()) << Result.Output();
		for (const auto& [Check, bPassed] : Result.Checks)
		{
			EXPECT_TRUE(bPassed) << Check;
		}
	}

	void ExpectNothingLeft(const FTempDir& Dir)
	{
		for (const std::string& Path : FDemoRun::Leftovers(Dir))
		{
			ADD_FAILURE() << "the demo left " << Path;
		}
	}

	// With its own collector a run spools in a directory of its own, never in the user's (the
	// state directory itself may exist: the machine-wide locks live there without a runtime
	// directory).
	void ExpectDefaultSpoolUntouched(const FTempDir& Dir)
	{
		EXPECT_FALSE(std::filesystem::exists(FDemoRun::StateDir(Dir) + "/AnalyticsVQ")) << "the run used the user's spool";
	}

	// The provider delivered every event it recorded, with no failure on the way.
	void ExpectCleanDelivery(const FDemoResult& Result, const std::string& Provider)
	{
		SCOPED_TRACE(Provider);
		EXPECT_GT(Result.Counter(Provider, "recorded events"), 0) << Result.Output();
		EXPECT_EQ(Result.Counter(Provider, "delivered events"), Result.Counter(Provider, "recorded events"));
		for (const char* Zero : { "spooled events", "resent events", "dropped events", "failed requests", "retried requests", "spool errors" })
		{
			EXPECT_EQ(Result.Counter(Provider, Zero), 0) << Zero;
		}
	}

	// The collector a run started, from its line "vq-demo: sending to URL (vq-collector, ...)".
	std::string StartedCollectorUrl(const FDemoResult& Result)
	{
		const std::string Line = Result.FindLine("vq-demo: sending to ");
		const size_t Start = Line.find("http://");
		return Start == std::string::npos ? std::string() : Line.substr(Start, Line.find(' ', Start) - Start);
	}

	std::string RefusingUrl()
	{
		const FLoopbackServer Gone;
		return "http://127.0.0.1:" + std::to_string(Gone.Port()) + "/";
	}
}

TEST(DemoTest, GameSessionArrivesWhole)
{
	FTempDir Dir;
	const FDemoResult Result = FDemoRun::Run({}, Dir);
	ASSERT_EQ(Result.ExitCode, 0) << Result.Output();
	EXPECT_EQ(Result.Verdict, "Result: OK: every recorded event arrived.");
	ExpectEveryCheckHolds(Result);

	// The game plays the same frames every run, so every count is known.
	const std::pair<const char*, int64> Expected[] = {
		{ "SessionStart", 1 }, { "SessionEnd", 1 }, { "Progression", 2 }, { "Item Purchase", 1 }, { "Currency Purchase", 1 },
		{ "Currency Given", 1 }, { "Game Error", 1 }, { "Flow", 2 }, { "SubFlow", 5 }, { "Perf.FrameStats", 12 },
		{ "Audio.VoiceStats", 29 }, { "Streaming.ChunkLoaded", 116 }, { "Net.Ping", 58 }, { "SessionSummary", 1 },
	};
	for (const auto& [Name, Count] : Expected)
	{
		const auto Found = Result.Events.find(Name);
		ASSERT_NE(Found, Result.Events.end()) << Name << "\n" << Result.Output();
		EXPECT_EQ(Found->second.Recorded, Count) << Name;
		EXPECT_EQ(Found->second.Received, Count) << Name;
	}
	EXPECT_EQ(Result.Events.size(), std::size(Expected) + 1) << "every name and the (all) row\n" << Result.Output();

	// One summary merges the game's store and the helper's (whose colliding key is renamed).
	ASSERT_EQ(Result.Summaries.size(), 1u) << Result.Output();
	const std::map<std::string, std::string>& Summary = Result.Summaries[0].Attributes;
	const std::pair<const char*, const char*> Attributes[] = {
		{ "DelayedSend", "false" }, { "ShutdownType", "Shutdown" }, { "ShutdownTypeCode", "0" }, { "ShutdownTypeCode_1", "0" },
		{ "SentFrom", "vq-demo" }, { "HelperKind", "ShaderCompileWorker" }, { "HelperTasksCompleted", "15" },
		{ "FramesRendered", "3600" }, { "MapName", "Harbor" }, { "SessionId", Result.Summaries[0].SessionId.c_str() },
	};
	for (const auto& [Name, Value] : Attributes)
	{
		const auto Found = Summary.find(Name);
		EXPECT_TRUE(Found != Summary.end() && Found->second == Value) << Name << " should be " << Value << "\n" << Result.Output();
	}
	// The summary counts among the provider's events.
	EXPECT_EQ(Result.Counter("game", "recorded events"), Result.Events.at("(all)").Recorded);
	ExpectCleanDelivery(Result, "game");
	EXPECT_NE(Result.FindLine("vq-demo: the summary of session " + Result.Summaries[0].SessionId + ": sent"), "") << Result.Output();
	EXPECT_NE(Result.FindLine("Repeats dropped: 0 "), "") << Result.Output();

	// The collector was a process of the run, and went with it.
	const std::string Url = StartedCollectorUrl(Result);
	ASSERT_EQ(Url.rfind("http://127.0.0.1:", 0), 0u) << Result.Output();
	EXPECT_FALSE(httplib::Client(Url.substr(0, Url.size() - 1)).Get("/api/sessions")) << "the run's collector still answers at " << Url;
	ExpectNothingLeft(Dir);
	ExpectDefaultSpoolUntouched(Dir);
}

TEST(DemoTest, KeepsTheDatabaseOfItsCollectorForAReport)
{
	FTempDir Dir;
	const std::string Database = Dir.Native(TEXT("kept.db"));
	const FDemoResult Result = FDemoRun::Run({ "--db", Database }, Dir);
	ASSERT_EQ(Result.ExitCode, 0) << Result.Output();
	EXPECT_NE(Result.FindLine("vq-demo: the collector's database stays in " + Database), "") << Result.Output();
	ASSERT_EQ(Result.Summaries.size(), 1u) << Result.Output();

	// Another collector on that file serves the run as the demo saw it.
	const FCollectorProgram Collector(Dir, {}, TEXT("kept.db"));
	const nlohmann::json Sessions = Collector.Get("/api/sessions");
	ASSERT_TRUE(Sessions.contains("sessions")) << Sessions.dump();
	ASSERT_EQ(Sessions["sessions"].size(), 1u) << Sessions.dump();
	EXPECT_EQ(Sessions["sessions"][0]["session_id"], Result.Summaries[0].SessionId);
	EXPECT_EQ(Sessions["sessions"][0]["events"], Result.Events.at("(all)").Recorded);
	EXPECT_EQ(Sessions["delivery"]["repeats_dropped"], 0);
	ExpectNothingLeft(Dir);
}

TEST(DemoTest, NamesACollectorThatCannotStart)
{
	FTempDir Dir;
	const std::string Missing = Dir.Native(TEXT("no-such-collector"));
	struct
	{
		std::vector<std::string> Args;
		std::string Reason;
	} Cases[] = {
		{ { "--collector", Missing }, "no collector program at " + Missing + " (give its path with --collector PATH)" },
		// A program that ends without saying where it listens.
		{ { "--collector", "/bin/true" }, "/bin/true did not start" },
	};
	for (const auto& Case : Cases)
	{
		const FDemoResult Result = FDemoRun::Run(Case.Args, Dir, true);
		EXPECT_EQ(Result.ExitCode, 3) << Result.Output();
		EXPECT_NE(Result.FindLine("vq-demo: cannot start the development collector: " + Case.Reason), "") << Result.Output();
		EXPECT_TRUE(Result.Events.empty()) << "nothing is played without a collector";
	}
	ExpectNothingLeft(Dir);
}

TEST(DemoTest, CrashedSessionIsSummarisedByTheNextLaunch)
{
	FTempDir Dir;
	const FDemoResult Result = FDemoRun::Run({ "--crash" }, Dir);
	ASSERT_EQ(Result.ExitCode, 0) << Result.Output();
	EXPECT_EQ(Result.Verdict, "Result: OK: every recorded event arrived.");
	ExpectEveryCheckHolds(Result);
	for (const auto& [Name, Row] : Result.Events)
	{
		EXPECT_EQ(Row.Received, Row.Recorded) << Name;
	}

	// Two sessions started, only the next launch's ended; each has its summary.
	EXPECT_EQ(Result.Events.at("SessionStart").Recorded, 2);
	EXPECT_EQ(Result.Events.at("SessionEnd").Recorded, 1);
	ASSERT_EQ(Result.Summaries.size(), 2u) << Result.Output();
	const FDemoSummary* Crashed = Result.FindSummary("DelayedSend", "true");
	ASSERT_NE(Crashed, nullptr) << Result.Output();
	EXPECT_EQ(Crashed->Attributes.at("ShutdownType"), "AbnormalShutdown");
	EXPECT_EQ(Crashed->Attributes.at("FramesRendered"), "900");
	EXPECT_EQ(Crashed->Attributes.at("SessionId"), Crashed->SessionId);
	// It was sent by the next launch, whose own session differs from the crashed one.
	EXPECT_NE(Crashed->Attributes.at("SummarySenderSessionId"), Crashed->SessionId);
	const FDemoSummary* Next = Result.FindSummary("DelayedSend", "false");
	ASSERT_NE(Next, nullptr) << Result.Output();
	EXPECT_EQ(Next->SessionId, Crashed->Attributes.at("SummarySenderSessionId"));
	EXPECT_EQ(Next->Attributes.at("ShutdownType"), "Shutdown");

	const std::string Killed = Result.FindLine("vq-demo: killed the game (process ");
	ASSERT_FALSE(Killed.empty()) << Result.Output();
	EXPECT_FALSE(FUnixPlatformProcess::IsApplicationRunning(uint32(std::stoul(Killed.substr(Killed.find("process ") + 8)))));
	// The crashed game's counters as it said when it was ready, and the next launch's.
	ExpectCleanDelivery(Result, "crashed game");
	ExpectCleanDelivery(Result, "next launch");
	EXPECT_EQ(Result.Counter("crashed game", "recorded events") + Result.Counter("next launch", "recorded events") + 1,
		Result.Events.at("(all)").Recorded) << "the crashed session's summary goes through a provider of the sender's own";
	ExpectNothingLeft(Dir);
	ExpectDefaultSpoolUntouched(Dir);
}

TEST(DemoTest, OutageIsSentByTheNextLaunch)
{
	FTempDir Dir;
	const FDemoResult Result = FDemoRun::Run({ "--outage" }, Dir);
	ASSERT_EQ(Result.ExitCode, 0) << Result.Output();
	EXPECT_EQ(Result.Verdict, "Result: OK: every recorded event arrived.");
	ExpectEveryCheckHolds(Result);
	for (const auto& [Name, Row] : Result.Events)
	{
		EXPECT_EQ(Row.Received, Row.Recorded) << Name << ": each event stored once";
	}

	// The first launch failed, spooled and quit with events unsent; the next launch sent them.
	const int64 Recorded = Result.Counter("first launch", "recorded events");
	const int64 Waiting = Recorded - Result.Counter("first launch", "delivered events");
	EXPECT_GT(Result.Counter("first launch", "failed requests"), 0) << Result.Output();
	EXPECT_GT(Result.Counter("first launch", "spooled events"), 0);
	EXPECT_GT(Waiting, 0);
	EXPECT_GE(Result.Counter("next launch", "resent events"), Waiting);
	EXPECT_GE(Result.Counter("next launch", "delivered events"), Waiting + Result.Counter("next launch", "recorded events"));
	EXPECT_EQ(Result.Counter("first launch", "dropped events"), 0);
	EXPECT_EQ(Result.Counter("next launch", "dropped events"), 0);
	EXPECT_EQ(Recorded + Result.Counter("next launch", "recorded events"), Result.Events.at("(all)").Recorded);

	// Both sessions ended, each with its summary sent at its end.
	EXPECT_EQ(Result.Events.at("SessionStart").Received, 2);
	EXPECT_EQ(Result.Events.at("SessionEnd").Received, 2);
	ASSERT_EQ(Result.Summaries.size(), 2u) << Result.Output();
	for (const FDemoSummary& Summary : Result.Summaries)
	{
		EXPECT_EQ(Summary.Attributes.at("DelayedSend"), "false");
	}
	EXPECT_NE(Result.FindLine("Repeats dropped: "), "") << Result.Output();
	ExpectNothingLeft(Dir);
	ExpectDefaultSpoolUntouched(Dir);
}

TEST(DemoTest, SendsToAnotherCollector)
{
	FTempDir Dir;
	FCollectorProgram Collector(Dir);
	ASSERT_FALSE(Collector.Url.empty());

	const FDemoResult Compared = FDemoRun::Run({ "--server", Collector.Url }, Dir);
	ASSERT_EQ(Compared.ExitCode, 0) << Compared.Output();
	EXPECT_EQ(Compared.Verdict, "Result: OK: every recorded event arrived.");
	EXPECT_EQ(Compared.Events.at("(all)").Received, Compared.Events.at("(all)").Recorded);
	EXPECT_NE(Compared.FindLine("vq-demo: sending to " + Collector.Url), "") << Compared.Output();
	ExpectEveryCheckHolds(Compared);

	// A second run's comparison counts its own session only, though the collector holds both.
	const FDemoResult Again = FDemoRun::Run({ "--server", Collector.Url }, Dir);
	ASSERT_EQ(Again.ExitCode, 0) << Again.Output();
	EXPECT_EQ(Again.Events.at("(all)").Received, Compared.Events.at("(all)").Recorded) << "only this run's session is counted";
	ASSERT_EQ(Collector.Get("/api/sessions")["sessions"].size(), 2u);
	// Against another collector the demo spools where any game would; all was delivered.
	EXPECT_TRUE(std::filesystem::exists(FDemoRun::StateDir(Dir)));
	EXPECT_TRUE(FDemoRun::DefaultSpoolFiles(Dir).empty());
	ExpectNothingLeft(Dir);
}

TEST(DemoTest, FailsWhenRecordedEventsDoNotArrive)
{
	FTempDir Dir;
	// Every second upload is refused with 400: the module drops such a payload, counted, as no
	// resend can change the answer.
	FCollectorProgram Collector(Dir, { "--fail-every", "2", "--fail-status", "400" });
	ASSERT_FALSE(Collector.Url.empty());

	const FDemoResult Result = FDemoRun::Run({ "--server", Collector.Url }, Dir);
	EXPECT_EQ(Result.ExitCode, 1) << Result.Output();
	EXPECT_EQ(Result.Verdict.rfind("Result: FAILED: ", 0), 0u) << Result.Verdict;
	const FDemoEventRow& All = Result.Events.at("(all)");
	ASSERT_TRUE(All.Received.has_value());
	EXPECT_LT(*All.Received, All.Recorded);
	int64 Missing = 0;
	for (const auto& [Name, Row] : Result.Events)
	{
		if (Name != "(all)" && Row.Received < Row.Recorded)
		{
			EXPECT_EQ(Row.Note, std::to_string(Row.Recorded - *Row.Received) + " missing") << Name;
			Missing += Row.Recorded - *Row.Received;
		}
	}
	EXPECT_EQ(Missing, All.Recorded - *All.Received);
	EXPECT_NE(Result.Verdict.find(std::to_string(Missing) + " recorded events did not arrive"), std::string::npos) << Result.Verdict;

	// What is missing is what the counters say was refused; nothing was spooled or resent.
	EXPECT_EQ(Result.Counter("game", "dropped: refused by the collector"), Missing) << Result.Output();
	EXPECT_EQ(Result.Counter("game", "dropped events"), Missing);
	EXPECT_EQ(Result.Counter("game", "delivered events"), *All.Received);
	EXPECT_GT(Result.Counter("game", "failed requests"), 0);
	EXPECT_EQ(Result.Counter("game", "retried requests"), 0);
	EXPECT_TRUE(FDemoRun::DefaultSpoolFiles(Dir).empty());
}

TEST(DemoTest, ResendsRepairACollectorThatFailsEverySecondRequest)
{
	FTempDir Dir;
	// Every second upload gets 503 and is not stored: each such payload waits and goes again.
	FCollectorProgram Collector(Dir, { "--fail-every", "2" });
	ASSERT_FALSE(Collector.Url.empty());

	const FDemoResult Result = FDemoRun::Run({ "--server", Collector.Url }, Dir);
	ASSERT_EQ(Result.ExitCode, 0) << Result.Output();
	EXPECT_EQ(Result.Verdict, "Result: OK: every recorded event arrived.");
	ExpectEveryCheckHolds(Result);
	for (const auto& [Name, Row] : Result.Events)
	{
		EXPECT_EQ(Row.Received, Row.Recorded) << Name;
	}
	EXPECT_GT(Result.Counter("game", "failed requests"), 0) << Result.Output();
	EXPECT_GT(Result.Counter("game", "retried requests"), 0);
	EXPECT_GT(Result.Counter("game", "resent events"), 0);
	EXPECT_GT(Result.Counter("game", "spooled events"), 0);
	EXPECT_GT(Result.Counter("game", "duplicate risks"), 0) << "a 503 may come after the collector stored the payload";
	EXPECT_EQ(Result.Counter("game", "delivered events"), Result.Counter("game", "recorded events"));
	EXPECT_EQ(Result.Counter("game", "dropped events"), 0);
	// The game waited at its exit until the last resend went: nothing is left for a next launch.
	EXPECT_TRUE(FDemoRun::DefaultSpoolFiles(Dir).empty());
	ExpectNothingLeft(Dir);
}

TEST(DemoTest, ARunWithItsOwnCollectorKeepsItsSpoolToItself)
{
	FTempDir Dir;
	// A run against a collector that is down leaves its payloads in the user's spool.
	const FDemoResult Down = FDemoRun::Run({ "--server", RefusingUrl() }, Dir);
	ASSERT_EQ(Down.ExitCode, 0) << Down.Output();
	const int64 Left = Down.Counter("game", "recorded events") - Down.Counter("game", "delivered events");
	EXPECT_EQ(Left, Down.Counter("game", "recorded events")) << Down.Output();
	const size_t SpoolFiles = FDemoRun::DefaultSpoolFiles(Dir).size();
	EXPECT_GT(SpoolFiles, 0u);

	// A run with its own collector neither sends nor takes them.
	const FDemoResult Own = FDemoRun::Run({}, Dir);
	ASSERT_EQ(Own.ExitCode, 0) << Own.Output();
	ExpectCleanDelivery(Own, "game");
	EXPECT_EQ(FDemoRun::DefaultSpoolFiles(Dir).size(), SpoolFiles);

	// A run against another collector spools where the earlier one did, and sends them there.
	FCollectorProgram Collector(Dir);
	const FDemoResult Next = FDemoRun::Run({ "--server", Collector.Url }, Dir);
	ASSERT_EQ(Next.ExitCode, 0) << Next.Output();
	EXPECT_GE(Next.Counter("game", "resent events"), Left) << Next.Output();
	EXPECT_EQ(Next.Counter("game", "delivered events"), Next.Counter("game", "recorded events") + Left);
	EXPECT_TRUE(FDemoRun::DefaultSpoolFiles(Dir).empty());
	ExpectNothingLeft(Dir);
}

TEST(DemoTest, RefusesBadArguments)
{
	struct
	{
		std::vector<std::string> Args;
		const char* Reason;
	} Cases[] = {
		{ { "--bogus" }, "unknown option '--bogus'" },
		{ { "--server" }, "--server needs a value" },
		{ { "--server", "ftp://127.0.0.1/" }, "--server needs an http:// or https:// URL" },
		{ { "--server", "http://127.0.0.1:9/", "--db", "events.db" }, "--db is for the collector the demo starts, so it takes no --server" },
		{ { "--collector", "/bin/vq-collector", "--server", "http://127.0.0.1:9/" }, "--collector is for the collector the demo starts, so it takes no --server" },
		{ { "stray" }, "unexpected argument 'stray'" },
		{ { "--role", "subsidiary" }, "--role subsidiary needs --group, --principal-pid and --store-dir" },
		{ { "--role", "next-launch", "--store-dir", "d" }, "--role next-launch needs --server and --store-dir" },
		{ { "--outage", "--server", "http://127.0.0.1:9/" }, "--outage stops and restarts the collector the demo starts, so it takes no --server" },
	};
	FTempDir Dir;
	for (const auto& Case : Cases)
	{
		const FDemoResult Result = FDemoRun::Run(Case.Args, Dir, true);
		EXPECT_EQ(Result.ExitCode, 2) << Case.Reason;
		EXPECT_EQ(Result.FindLine(std::string("vq-demo: ") + Case.Reason).empty(), false) << Result.Output();
		EXPECT_EQ(Result.FindLine("Usage: vq-demo").empty(), false) << Result.Output();
	}
	const FDemoResult Help = FDemoRun::Run({ "--help" }, Dir);
	EXPECT_EQ(Help.ExitCode, 0);
	EXPECT_EQ(Help.FindLine("Usage: vq-demo").empty(), false) << Help.Output();
	EXPECT_TRUE(Help.Events.empty()) << "help plays nothing";
	ExpectNothingLeft(Dir);
}
