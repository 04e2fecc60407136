#include "CollectorTestClient.h"
#include "LogCapture.h"
#include "TempDir.h"

#include <sqlite3.h>

#include <fstream>

namespace
{
	// Runs Sql on its own connection to the database file at Path.
	void ExecuteOn(const std::string& Path, const char* Sql)
	{
		sqlite3* Database = nullptr;
		ASSERT_EQ(sqlite3_open(Path.c_str(), &Database), SQLITE_OK);
		char* Error = nullptr;
		EXPECT_EQ(sqlite3_exec(Database, Sql, nullptr, nullptr, &Error), SQLITE_OK) << (Error ? Error : "");
		sqlite3_free(Error);
		sqlite3_close(Database);
	}
}

TEST(CollectorStoreTest, StoresARequestWholeOrNotAtAll)
{
	FTempDir Dir;
	FCollectorSettings Settings;
	Settings.DatabasePath = Dir.Native(TEXT("events.db"));
	FTestCollector Collector(Settings);
	ASSERT_TRUE(Collector.IsStarted());
	// The database itself refuses the second event of the payload, after the first was written.
	ExecuteOn(Settings.DatabasePath, "CREATE TRIGGER refuse_poison BEFORE INSERT ON events WHEN NEW.event_name = 'Poison' "
									 "BEGIN SELECT RAISE(ABORT, 'poison refused'); END;");
	FLogCapture Log;

	const httplib::Result Refused = Collector.Post(PayloadOf({"Good", "Poison", "Late"}));
	ASSERT_TRUE(Refused);
	EXPECT_EQ(Refused->status, 500);
	EXPECT_NE(Refused->body.find("poison refused"), std::string::npos) << Refused->body;
	EXPECT_TRUE(Log.Contains(TEXT("Could not store POST"))) << Log.Dump();
	EXPECT_EQ(Collector.Server.GetStore().CountEvents(), 0);
	EXPECT_EQ(Collector.Server.GetStore().CountRequests(), 0);
	EXPECT_EQ(Collector.Server.GetStats().StoreErrors, 1u);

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
	for (const char* Name : {"First", "Second"})
	{
		FTestCollector Collector(Settings);
		const httplib::Result Result = Collector.Post(PayloadOf({Name}));
		ASSERT_TRUE(Result);
		EXPECT_EQ(Result->status, 200);
	}

	FCollectorStore Store;
	std::string Error;
	ASSERT_TRUE(Store.Open(Settings.DatabasePath, true, Error)) << Error;
	std::vector<FStoredEvent> Rows;
	ASSERT_TRUE(Store.ReadEvents(Rows, Error)) << Error;
	ASSERT_EQ(Rows.size(), 2u);
	EXPECT_EQ(Rows[0].Event.Name, "First");
	EXPECT_EQ(Rows[1].Event.Name, "Second");
	EXPECT_NE(Rows[0].RequestId, Rows[1].RequestId);
}

TEST(CollectorStoreTest, OpensOnlyCollectorDatabases)
{
	FTempDir Dir;
	const std::string Foreign = Dir.Native(TEXT("foreign.db"));
	ExecuteOn(Foreign, "CREATE TABLE scores(name TEXT, points INTEGER);");
	const std::string Empty = Dir.Native(TEXT("empty.db"));
	std::ofstream(Empty).flush();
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
		EXPECT_FALSE(Store.IsOpen());
	}

	// A collector refuses to start on a foreign database rather than mixing its rows into it.
	FCollectorSettings Settings;
	Settings.DatabasePath = Foreign;
	FCollectorServer Server(Settings);
	std::string Error;
	EXPECT_FALSE(Server.Start(Error));
	EXPECT_NE(Error.find("not a collector database"), std::string::npos) << Error;
	EXPECT_FALSE(Server.IsRunning());
}
