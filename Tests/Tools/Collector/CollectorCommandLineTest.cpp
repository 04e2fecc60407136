/*
 * Checks the collector's command line at three levels: the parser alone, the report function with
 * string streams, and the built program as a child process. The parser tests cover accepted
 * options with their defaults, then a table of refusals with the message each must give. The last
 * test runs the full path: serve into a database file, stop on a signal, and read the same file
 * back with a second process.
 */
#include "ChildProcess.h"
#include "CollectorCommandLine.h"
#include "CollectorTestClient.h"
#include "TempDir.h"

#include <sstream>

TEST(CollectorCommandLineTest, ReadsEveryOption)
{
	FCollectorCommandLine Line;
	std::string Error;
	// Values are accepted both as the next argument and after '=', as --db shows here.
	ASSERT_TRUE(ParseCollectorCommandLine({"--port", "8080", "--db=events.db", "--fail-every", "3", "--fail-status", "429", "--fail-share", "0.25",
		"--seed", "9", "--delay-ms", "40", "--drop-every", "5", "--max-body", "2048", "--max-connections", "4", "--request-timeout", "3", "--quiet"},
		Line, Error)) << Error;
	EXPECT_EQ(Line.Command, ECollectorCommand::Serve);
	const FCollectorSettings& Settings = Line.Settings;
	EXPECT_EQ(Settings.Port, 8080);
	EXPECT_EQ(Settings.DatabasePath, "events.db");
	EXPECT_EQ(Settings.Faults.FailEvery, 3u);
	EXPECT_EQ(Settings.Faults.FailStatus, 429);
	// 0.25 has an exact binary form, so plain equality works.
	EXPECT_EQ(Settings.Faults.FailShare, 0.25);
	EXPECT_EQ(Settings.Faults.Seed, 9u);
	EXPECT_EQ(Settings.Faults.DelayMs, 40u);
	EXPECT_EQ(Settings.Faults.DropEvery, 5u);
	EXPECT_EQ(Settings.MaxBodyBytes, 2048u);
	EXPECT_EQ(Settings.MaxConnections, 4);
	// The option is given in seconds and kept in milliseconds: 3 becomes 3000.
	EXPECT_EQ(Settings.RequestTimeoutMs, 3000u);
	EXPECT_FALSE(Settings.bLogRequests);

	// Line still holds the values of the parse above, so these checks also show that each parse
	// starts again from the defaults.
	ASSERT_TRUE(ParseCollectorCommandLine({}, Line, Error));
	EXPECT_EQ(Line.Settings.Port, 0);
	EXPECT_EQ(Line.Settings.DatabasePath, ":memory:");
	EXPECT_TRUE(Line.Settings.bLogRequests);
	EXPECT_EQ(Line.Settings.RequestTimeoutMs, 10000u);
	ASSERT_TRUE(ParseCollectorCommandLine({"report", "--db", "events.db"}, Line, Error));
	EXPECT_EQ(Line.Command, ECollectorCommand::Report);
	EXPECT_EQ(Line.Settings.DatabasePath, "events.db");
	EXPECT_EQ(Line.ReportFormat, ECollectorReportFormat::Text);
	ASSERT_TRUE(ParseCollectorCommandLine({"report", "--json", "--db", "events.db"}, Line, Error)) << Error;
	EXPECT_EQ(Line.ReportFormat, ECollectorReportFormat::Json);
	ASSERT_TRUE(ParseCollectorCommandLine({"report", "--html", "out.html", "--db=events.db"}, Line, Error)) << Error;
	EXPECT_EQ(Line.ReportFormat, ECollectorReportFormat::Html);
	EXPECT_EQ(Line.HtmlPath, "out.html");
	EXPECT_EQ(Line.Settings.DatabasePath, "events.db");
	// Help wins even when other valid options come before it.
	ASSERT_TRUE(ParseCollectorCommandLine({"--port", "1", "--help"}, Line, Error));
	EXPECT_EQ(Line.Command, ECollectorCommand::Help);
}

TEST(CollectorCommandLineTest, RefusesBadArguments)
{
	// Each Reason is only a part of the expected message. The values sit at the edges: 65536 and
	// 3601 are one past their limits, 80x starts with a valid number, and nan compares false with
	// both ends of 0..1, so a test for "below 0 or above 1" alone would let it through.
	struct
	{
		std::vector<std::string> Args;
		const char* Reason;
	} Cases[] = {
		{{"--port"}, "--port needs a port 0..65535"},
		{{"--port", "65536"}, "--port needs a port 0..65535, not '65536'"},
		{{"--port", "-1"}, "not '-1'"},
		{{"--port", "80x"}, "not '80x'"},
		{{"--db", ""}, "--db needs a file path"},
		{{"--fail-status", "99"}, "--fail-status needs a status 200..599"},
		{{"--fail-share", "1.5"}, "--fail-share needs a share 0..1"},
		{{"--fail-share", "nan"}, "--fail-share needs a share 0..1"},
		{{"--max-body", "0"}, "--max-body needs bytes, at least 1"},
		{{"--max-connections", "0"}, "--max-connections needs a count 1..1024"},
		{{"--delay-ms", "600001"}, "--delay-ms needs milliseconds"},
		{{"--verbose"}, "unknown argument '--verbose'"},
		{{"serve"}, "unknown argument 'serve'"},
		{{"report"}, "report needs --db FILE"},
		{{"report", "--db", "a.db", "--port", "1"}, "report takes only --db FILE"},
		{{"report", "--db", "a.db", "--quiet"}, "report takes only --db FILE"},
		{{"report", "--db", "a.db", "--json", "--html", "b.html"}, "report takes one of --json and --html"},
		{{"report", "--db", "a.db", "--html"}, "--html needs a file path"},
		{{"--json"}, "unknown argument '--json'"},
		{{"--request-timeout", "0"}, "--request-timeout needs seconds 1..3600"},
		{{"--request-timeout", "3601"}, "--request-timeout needs seconds 1..3600"},
	};
	for (const auto& Case : Cases)
	{
		// Fresh for each case, so that no message from an earlier case can satisfy the check.
		FCollectorCommandLine Line;
		std::string Error;
		EXPECT_FALSE(ParseCollectorCommandLine(Case.Args, Line, Error)) << Case.Reason;
		EXPECT_NE(Error.find(Case.Reason), std::string::npos) << Error;
	}
}

TEST(CollectorCommandLineTest, ReportFailsClearlyOnAMissingDatabase)
{
	FTempDir Dir;
	std::ostringstream Out, Err;
	// A missing file is an error with exit code 1, not an empty report; the reason goes to the
	// error stream and the report stream stays empty.
	EXPECT_EQ(RunCollectorReport(Dir.Native(TEXT("missing.db")), Out, Err), 1);
	EXPECT_EQ(Out.str(), "");
	EXPECT_NE(Err.str().find("cannot open"), std::string::npos) << Err.str();
}

TEST(CollectorCommandLineTest, ProgramServesUntilSigtermAndReportsWhatItStored)
{
	// Declared first, so the directory is removed only after both child process objects are gone.
	FTempDir Dir;
	const FString Database = Dir.File(TEXT("events.db"));
	// Port 0 lets the system choose a free port, so parallel runs do not collide; the program's
	// first line tells which one it got.
	FChildProcess Collector(TEXT("vq-collector"), {TEXT("--port"), TEXT("0"), TEXT("--db"), Database});
	ASSERT_TRUE(Collector.IsStarted()) << "vq-collector is built beside the tests";
	FString Line;
	ASSERT_TRUE(Collector.ReadLine(Line));
	const std::string Listening = Line.ToUTF8();
	const std::string Prefix = "listening on http://127.0.0.1:";
	// Searching backwards from position 0 can match only at the start, so this is a prefix test.
	ASSERT_EQ(Listening.rfind(Prefix, 0), 0u) << Listening;
	// The number ends at the first character that is not a digit, so text after the port does no
	// harm.
	const int Port = std::stoi(Listening.substr(Prefix.size()));

	// Sent twice under one key: stored once.
	for (int Send = 0; Send < 2; ++Send)
	{
		httplib::Client Client("127.0.0.1", Port);
		// The key stays the same although each round connects with a new client, so the repeat is
		// recognised across connections.
		const httplib::Result Result = Client.Post((CollectorPath + "?" + CollectorQuery).c_str(),
			{{"Idempotency-Key", "{0F8FAD5B-D9CB-469F-A165-70867728950E}"}}, PayloadOf({"LevelStart", "LevelEnd"}), "application/json");
		ASSERT_TRUE(Result);
		EXPECT_EQ(Result->status, 200);
	}

	// The signal asks for an orderly end: the program must still print its totals and exit with 0.
	ASSERT_TRUE(Collector.Kill(SIGTERM));
	ASSERT_TRUE(Collector.ReadLine(Line));
	// Both posts count as requests here, the repeat included. The report below counts only the
	// stored one and so says 1 request for the same traffic.
	EXPECT_EQ(Line.ToUTF8(), "stopped: 2 requests, 2 events stored, 1 repeats dropped, 0 refused, 0 failed and 0 dropped on purpose");
	EXPECT_EQ(Collector.Wait(), 0);

	// Runs after the server has exited, so what it prints can come only from the database file.
	FChildProcess Report(TEXT("vq-collector"), {TEXT("report"), TEXT("--db"), Database});
	std::string Text;
	while (Report.ReadLine(Line))
	{
		Text += Line.ToUTF8() + "\n";
	}
	EXPECT_EQ(Report.Wait(), 0);
	// Checks only the start of the report, as the text after the bracket is left open.
	EXPECT_EQ(Text.rfind("Collector report: 2 events in 1 requests from 1 sessions\nRepeats dropped: 1 (", 0), 0u) << Text;
	EXPECT_NE(Text.find("  LevelEnd         1  collector\n"), std::string::npos) << Text;
}
