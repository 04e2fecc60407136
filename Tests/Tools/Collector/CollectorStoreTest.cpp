/*
 * Tests what the collector's SQLite file guarantees: a request is stored whole or not at all, data
 * and upload keys survive a restart, and a file that is not a collector database is turned down.
 * Several tests change the file through ExecuteOn, on a connection of their own, to make an insert
 * fail or to bring the file to an earlier layout. They then open it again with a collector, a bare
 * store or RunCollectorReport. The collector that wrote the file is mostly confined to a block, so
 * that it is gone before the next step.
 */
#include "CollectorCommandLine.h"
#include "CollectorTestClient.h"
#include "LogCapture.h"
#include "TempDir.h"

#include <sqlite3.h>

#include <fstream>
#include <sstream>

namespace
{
	// Runs Sql on its own connection to the database file at Path.
	void ExecuteOn(const std::string& Path, const char* Sql)
	{
		sqlite3* Database = nullptr;
		ASSERT_EQ(sqlite3_open(Path.c_str(), &Database), SQLITE_OK);
		char* Error = nullptr;
		// On failure SQLite allocates the message, which has to be released with sqlite3_free; on
		// success Error stays null, and freeing null does nothing.
		EXPECT_EQ(sqlite3_exec(Database, Sql, nullptr, nullptr, &Error), SQLITE_OK) << (Error ? Error : "");
		sqlite3_free(Error);
		sqlite3_close(Database);
	}
}

TEST(CollectorStoreTest, StoresARequestWholeOrNotAtAll)
{
	FTempDir Dir;
	FCollectorSettings Settings;
	// A file, so that ExecuteOn can reach the same database from a second connection.
	Settings.DatabasePath = Dir.Native(TEXT("events.db"));
	FTestCollector Collector(Settings);
	// The collector creates the events table when it opens the file, and the trigger below needs
	// that table to exist.
	ASSERT_TRUE(Collector.IsStarted());
	// The database itself refuses the second event of the payload, after the first was written.
	ExecuteOn(Settings.DatabasePath, "CREATE TRIGGER refuse_poison BEFORE INSERT ON events WHEN NEW.event_name = 'Poison' "
									 "BEGIN SELECT RAISE(ABORT, 'poison refused'); END;");
	FLogCapture Log;

	// Good is inserted, then Poison aborts. The row of the request and Good must both be rolled
	// back, which the zero counts below show, and Late is never stored.
	const httplib::Result Refused = Collector.Post(PayloadOf({"Good", "Poison", "Late"}));
	ASSERT_TRUE(Refused);
	EXPECT_EQ(Refused->status, 500);
	EXPECT_NE(Refused->body.find("poison refused"), std::string::npos) << Refused->body;
	EXPECT_TRUE(Log.Contains(TEXT("Could not store POST"))) << Log.Dump();
	EXPECT_EQ(Collector.Server.GetStore().CountEvents(), 0);
	EXPECT_EQ(Collector.Server.GetStore().CountRequests(), 0);
	EXPECT_EQ(Collector.Server.GetStats().StoreErrors, 1u);

	// The same connection has to work after the failure, so the failed request must not leave its
	// transaction open.
	const httplib::Result Stored = Collector.Post(PayloadOf({"Good", "Late"}));
	ASSERT_TRUE(Stored);
	EXPECT_EQ(Stored->status, 200);
	EXPECT_EQ(Collector.Server.GetStore().CountEventsByName(), (std::map<std::string, int64>{{"Good", 1}, {"Late", 1}}));
}

TEST(CollectorStoreTest, KeepsAFileDatabaseAcrossRuns)
{
	FTempDir Dir;
	FCollectorSettings Settings;
	Settings.DatabasePath = Dir.Native(TEXT("events.db"));
	// The collector is destroyed at the end of each pass, so the second one opens a file that
	// already holds the first event.
	for (const char* Name : {"First", "Second"})
	{
		FTestCollector Collector(Settings);
		const httplib::Result Result = Collector.Post(PayloadOf({Name}));
		ASSERT_TRUE(Result);
		EXPECT_EQ(Result->status, 200);
	}

	FCollectorStore Store;
	std::string Error;
	// Opened read-only and without a server, as the rows must be in the file itself.
	ASSERT_TRUE(Store.Open(Settings.DatabasePath, true, Error)) << Error;
	std::vector<FStoredEvent> Rows;
	ASSERT_TRUE(Store.ReadEvents(Rows, Error)) << Error;
	ASSERT_EQ(Rows.size(), 2u);
	EXPECT_EQ(Rows[0].Event.Name, "First");
	EXPECT_EQ(Rows[1].Event.Name, "Second");
	// The second run must not start numbering its requests anew, or the events of both would seem
	// to belong to one request.
	EXPECT_NE(Rows[0].RequestId, Rows[1].RequestId);
}

TEST(CollectorStoreTest, OpensOnlyCollectorDatabases)
{
	FTempDir Dir;
	const std::string Foreign = Dir.Native(TEXT("foreign.db"));
	ExecuteOn(Foreign, "CREATE TABLE scores(name TEXT, points INTEGER);");
	const std::string Empty = Dir.Native(TEXT("empty.db"));
	// Creates a file of zero bytes, which SQLite takes for a valid database without tables.
	std::ofstream(Empty).flush();
	// A foreign database is refused in both modes. The empty one is tried read-only, where there
	// is nothing to report from it.
	struct
	{
		std::string Path;
		bool bReadOnly;
		const char* Reason;
	} Cases[] = {
		{Foreign, false, "not a collector database"},
		{Foreign, true, "not a collector database"},
		{Empty, true, "nothing was received into it"},
		{Dir.Native(TEXT("missing.db")), true, "cannot open"},
		{Dir.Native(TEXT("no/such/dir.db")), false, "cannot open"},
	};
	for (const auto& Case : Cases)
	{
		FCollectorStore Store;
		std::string Error;
		EXPECT_FALSE(Store.Open(Case.Path, Case.bReadOnly, Error)) << Case.Path;
		EXPECT_NE(Error.find(Case.Reason), std::string::npos) << Error;
		// A failed Open must not leave the store half open.
		EXPECT_FALSE(Store.IsOpen());
	}

	// A collector refuses to start on a foreign database rather than mixing its rows into it.
	FCollectorSettings Settings;
	Settings.DatabasePath = Foreign;
	// Started by hand, because the test needs the error that Start gives.
	FCollectorServer Server(Settings);
	std::string Error;
	EXPECT_FALSE(Server.Start(Error));
	EXPECT_NE(Error.find("not a collector database"), std::string::npos) << Error;
	EXPECT_FALSE(Server.IsRunning());
}

TEST(CollectorStoreTest, KnowsAStoredKeyAfterARestart)
{
	FTempDir Dir;
	FCollectorSettings Settings;
	Settings.DatabasePath = Dir.Native(TEXT("events.db"));
	const std::string Key = "{0F8FAD5B-D9CB-469F-A165-70867728950E}";
	{
		// Lives only in this block, so the second collector can know the key from the file alone.
		FTestCollector First(Settings);
		const httplib::Result Result =
			First.PostWithKey(R"({"Events":[{"EventName":"Start","DateOffset":"+00:00:01.000"},{"EventName":"End","DateOffset":"+00:00:00.500"}]})", Key);
		ASSERT_TRUE(Result);
		EXPECT_EQ(Result->status, 200);
	}
	FTestCollector Second(Settings);
	// The process that sent it died before the answer, and its next run sends it a minute older.
	const httplib::Result Repeat =
		Second.PostWithKey(R"({"Events":[{"EventName":"Start","DateOffset":"+00:01:01.000"},{"EventName":"End","DateOffset":"+00:01:00.500"}]})", Key);
	ASSERT_TRUE(Repeat);
	EXPECT_EQ(Repeat->status, 200) << Repeat->body;
	const httplib::Result Other = Second.PostWithKey(PayloadOf({"Next"}), "{7C9E6679-7425-40DE-944B-E07FC1F90AE7}");
	ASSERT_TRUE(Other);
	EXPECT_EQ(Other->status, 200);
	// The statistics cover this run only: one repeat and one stored upload, although the file now
	// holds two requests.
	EXPECT_EQ(Second.Server.GetStats().RepeatsDropped, 1u);
	EXPECT_EQ(Second.Server.GetStats().StoredRequests, 1u);
	Second.Server.Stop();

	std::ostringstream Out, Err;
	ASSERT_EQ(RunCollectorReport(Settings.DatabasePath, Out, Err), 0) << Err.str();
	// rfind with position 0 only matches at the very start, so this checks a prefix. The report
	// reads the file by its path, so the repeat must have been recorded there: 2 events of the
	// first upload and 1 of Next make 3.
	EXPECT_EQ(Out.str().rfind("Collector report: 3 events in 2 requests from 1 sessions\n"
							  "Repeats dropped: 1 (uploads whose Idempotency-Key was stored before)\n\n", 0), 0u) << Out.str();
	const std::vector<FStoredEvent> Rows = Second.Events();
	ASSERT_EQ(Rows.size(), 3u);
	// The ages of the first upload stay; the repeat's +00:01:01.000 is not taken over.
	EXPECT_EQ(Rows[0].Event.DateOffset, "+00:00:01.000");
	EXPECT_EQ(Rows[1].Event.DateOffset, "+00:00:00.500");
}

TEST(CollectorStoreTest, TakesKeysIntoADatabaseThatHadNone)
{
	FTempDir Dir;
	FCollectorSettings Settings;
	Settings.DatabasePath = Dir.Native(TEXT("events.db"));
	{
		FTestCollector Earlier(Settings);
		ASSERT_EQ(Earlier.Post(PayloadOf({"Old"}))->status, 200);
	}
	// A database as a collector left it before it kept upload keys.
	ExecuteOn(Settings.DatabasePath, "DROP TABLE upload_keys;");
	std::ostringstream Out, Err;
	// The report has to cope with the missing table and count no repeats.
	ASSERT_EQ(RunCollectorReport(Settings.DatabasePath, Out, Err), 0) << Err.str();
	EXPECT_NE(Out.str().find("\nRepeats dropped: 0 ("), std::string::npos) << Out.str();

	// Opening the file for writing brings the table back. Without it, the second send of New could
	// not be recognised as a repeat.
	FTestCollector Later(Settings);
	for (int Send = 0; Send < 2; ++Send)
	{
		const httplib::Result Result = Later.PostWithKey(PayloadOf({"New"}), "{7C9E6679-7425-40DE-944B-E07FC1F90AE7}");
		ASSERT_TRUE(Result);
		EXPECT_EQ(Result->status, 200) << Result->body;
	}
	EXPECT_EQ(Later.Server.GetStore().CountEventsByName(), (std::map<std::string, int64>{{"New", 1}, {"Old", 1}}));
	EXPECT_EQ(Later.Server.GetStore().CountRepeats(), 1);
}

TEST(CollectorStoreTest, ReportsJsonAndHtmlAlsoFromADatabaseThatKeptNoBodies)
{
	FTempDir Dir;
	FCollectorSettings Settings;
	Settings.DatabasePath = Dir.Native(TEXT("events.db"));
	{
		FTestCollector Earlier(Settings);
		ASSERT_EQ(Earlier.Post(PayloadOf({"Old"}))->status, 200);
	}
	// A database as a collector left it before it kept the bodies of requests.
	ExecuteOn(Settings.DatabasePath, "ALTER TABLE requests DROP COLUMN body;");
	std::ostringstream Before, Err;
	ASSERT_EQ(RunCollectorReport(Settings.DatabasePath, Before, Err, ECollectorReportFormat::Json), 0) << Err.str();
	// The request is still listed, with null for the body that is no longer there.
	EXPECT_EQ(nlohmann::json::parse(Before.str())["details"][0]["payloads"][0]["body"], nullptr) << Before.str();

	// A collector opening it adds the column: what it stores from then on keeps its body.
	const std::string Hostile = R"({"Events":[{"EventName":"</script><img src=x onerror=alert(1)>","DateOffset":"+00:00:00.000"}]})";
	{
		FTestCollector Later(Settings);
		ASSERT_EQ(Later.Post(Hostile)->status, 200);
	}
	// A new stream, because the report is added to what a stream already holds and two documents
	// in one would not parse.
	std::ostringstream After;
	ASSERT_EQ(RunCollectorReport(Settings.DatabasePath, After, Err, ECollectorReportFormat::Json), 0) << Err.str();
	const nlohmann::json Report = nlohmann::json::parse(After.str());
	const nlohmann::json& Payloads = Report["details"][0]["payloads"];
	ASSERT_EQ(Payloads.size(), 2u) << After.str();
	EXPECT_EQ(Payloads[0]["body"], nullptr);
	EXPECT_EQ(Payloads[1]["body"], Hostile);
	// Both collectors were sent the same query, so the two events belong to one session.
	EXPECT_EQ(Report["sessions"][0]["events"], 2);
	EXPECT_EQ(Report["delivery"]["refused"], nlohmann::json::object());

	// The HTML report holds the same data; a text that closes a script does not end its own.
	const std::string Html = Dir.Native(TEXT("report.html"));
	std::ostringstream Out;
	ASSERT_EQ(RunCollectorReport(Settings.DatabasePath, Out, Err, ECollectorReportFormat::Html, Html), 0) << Err.str();
	std::ifstream File(Html);
	// The extra parentheses around the first iterator keep this from being read as the declaration
	// of a function.
	const std::string Text((std::istreambuf_iterator<char>(File)), std::istreambuf_iterator<char>());
	const size_t DataStart = Text.find("<script id=\"vq-data\" type=\"application/json\">");
	ASSERT_NE(DataStart, std::string::npos);
	// The first closing tag after the data. If the event's name were embedded as it is, its own
	// </script> would be found here and the JSON would be cut short.
	const size_t DataEnd = Text.find("</script>", DataStart);
	// 45 is the length of the opening tag searched for above.
	const std::string Embedded = Text.substr(DataStart + 45, DataEnd - DataStart - 45);
	// There is no < in the data, yet it parses to the same report, so the < of the event's name
	// has to be written as a JSON escape.
	EXPECT_EQ(Embedded.find('<'), std::string::npos) << Embedded;
	EXPECT_EQ(nlohmann::json::parse(Embedded), Report);
	EXPECT_EQ(Text.find("http://"), std::string::npos);
	EXPECT_NE(Text.find("Content-Security-Policy"), std::string::npos);
	// A report that cannot be written gives exit code 1 and a message on the error stream.
	EXPECT_EQ(RunCollectorReport(Settings.DatabasePath, Out, Err, ECollectorReportFormat::Html, Dir.Native(TEXT("no/such/dir.html"))), 1);
	EXPECT_NE(Err.str().find("cannot write"), std::string::npos) << Err.str();
}
