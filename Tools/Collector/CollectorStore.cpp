/*
 * Opens the collector's database and writes requests into it. Open connects, then has CreateSchema
 * accept, upgrade or build the tables, and the store counts as open only once that has succeeded.
 * StoreRequest then runs one transaction per request: it looks up the key, and for a new request
 * inserts the request row, its events and its key, in that order, because the later rows carry the
 * id of the first. The private helpers take no lock and begin no transaction for an insert; they
 * rely on the public method that calls them for both.
 */
#include "CollectorStore.h"

#include "CollectorStatement.h"

namespace
{
	// Marks a database as the collector's ("VQC1"), so that report never reads a foreign file.
	constexpr int64 ApplicationId = 0x56514331;

	// Has no IF NOT EXISTS, so it can run only on a database without these tables; CreateSchema
	// makes sure of that first.
	constexpr const char* Schema = R"sql(
		CREATE TABLE requests(
			id INTEGER PRIMARY KEY,
			received_utc TEXT NOT NULL,
			protocol TEXT NOT NULL,
			body_bytes INTEGER NOT NULL,
			event_count INTEGER NOT NULL,
			body TEXT);
		CREATE TABLE events(
			id INTEGER PRIMARY KEY,
			request_id INTEGER NOT NULL REFERENCES requests(id),
			received_utc TEXT NOT NULL,
			protocol TEXT NOT NULL,
			session_id TEXT NOT NULL,
			app_id TEXT NOT NULL,
			app_version TEXT NOT NULL,
			user_id TEXT NOT NULL,
			app_environment TEXT,
			upload_type TEXT,
			event_name TEXT NOT NULL,
			date_offset TEXT,
			attributes TEXT NOT NULL);
		CREATE INDEX events_by_name ON events(event_name);
	)sql";

	// Apart from the rest, so that a database made before keys were kept gets it when opened.
	constexpr const char* KeySchema = R"sql(
		CREATE TABLE IF NOT EXISTS upload_keys(
			upload_key TEXT PRIMARY KEY,
			request_id INTEGER NOT NULL UNIQUE REFERENCES requests(id),
			repeats INTEGER NOT NULL DEFAULT 0);
		CREATE INDEX IF NOT EXISTS events_by_session ON events(lower(session_id));
	)sql";

	// A database made before raw bodies were kept gets the column; its old rows hold null.
	constexpr const char* BodyColumnMissing = "SELECT count(*) = 0 FROM pragma_table_info('requests') WHERE name = 'body'";
	constexpr const char* AddBodyColumn = "ALTER TABLE requests ADD COLUMN body TEXT";

	// Gives compact text such as [["a",1],["a",2]], where a repeated name survives as it would not
	// in a JSON object. The replace handler puts U+FFFD in place of invalid UTF-8; the default
	// handler would throw.
	std::string AttributesToJson(const std::vector<FCollectorAttribute>& Attributes)
	{
		nlohmann::json Pairs = nlohmann::json::array();
		for (const FCollectorAttribute& Attribute : Attributes)
		{
			Pairs.push_back(nlohmann::json::array({Attribute.Name, Attribute.Value}));
		}
		return Pairs.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
	}
}

// Closing null does nothing, so a store that was never opened needs no check. The statements are
// locals of the methods, finalised before this runs, so none keeps the connection busy.
FCollectorStore::~FCollectorStore()
{
	sqlite3_close(Database);
}

bool FCollectorStore::Open(const std::string& Path, bool bReadOnly, std::string& OutError)
{
	const FScopeLock Guard(Lock);
	// NOMUTEX turns off SQLite's own locking of the connection, so each use of Database has to
	// hold Lock.
	const int Flags = (bReadOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) | SQLITE_OPEN_NOMUTEX;
	sqlite3* Opened = nullptr;
	// A failed open usually still yields a handle, which carries the error text and has to be
	// closed; it is null only when memory ran out.
	if (sqlite3_open_v2(Path.c_str(), &Opened, Flags, nullptr) != SQLITE_OK)
	{
		OutError = "cannot open " + Path + ": " + (Opened ? sqlite3_errmsg(Opened) : "out of memory");
		sqlite3_close(Opened);
		return false;
	}
	// Set before CreateSchema, whose BEGIN IMMEDIATE may already meet another process's lock.
	sqlite3_busy_timeout(Opened, 5000);
	// CreateSchema and its helpers work on the member, so it is set before the check and taken
	// back to null if the check fails.
	Database = Opened;
	if (!CreateSchema(OutError))
	{
		OutError = Path + ": " + OutError;
		sqlite3_close(Database);
		Database = nullptr;
		return false;
	}
	return true;
}

bool FCollectorStore::IsOpen() const
{
	const FScopeLock Guard(Lock);
	return Database != nullptr;
}

// Tells three cases apart: a marked database is accepted and, if writable, upgraded; an empty
// writable one gets the tables; the rest is refused without a change.
bool FCollectorStore::CreateSchema(std::string& OutError)
{
	// Asks the connection rather than Open's flag, since SQLite may fall back to read-only when
	// the file is write-protected.
	const bool bReadOnly = sqlite3_db_readonly(Database, "main") == 1;
	if (QueryInteger("PRAGMA application_id") == ApplicationId)
	{
		// A read-only database is accepted as it is, so the readers must cope without upload_keys
		// and without the body column. The column is looked for first because adding it twice is
		// an error.
		return bReadOnly || (Execute(KeySchema, OutError) && (QueryInteger(BodyColumnMissing) == 0 || Execute(AddBodyColumn, OutError)));
	}
	const bool bEmpty = QueryInteger("SELECT count(*) FROM sqlite_master") == 0;
	if (!bEmpty || bReadOnly)
	{
		OutError = bEmpty ? "the database is empty, nothing was received into it" : "not a collector database";
		return false;
	}
	if (!Execute("BEGIN IMMEDIATE", OutError))
	{
		return false;
	}
	const std::string Marker = "PRAGMA application_id = " + std::to_string(ApplicationId);
	// The marker commits together with the tables, so an interrupted creation leaves neither a
	// marked database without tables nor tables without the marker.
	if (!Execute(Schema, OutError) || !Execute(KeySchema, OutError) || !Execute(Marker.c_str(), OutError) || !Execute("COMMIT", OutError))
	{
		std::string Ignored;
		// The rollback gets a string of its own so that its error cannot replace the reason
		// already in OutError.
		Execute("ROLLBACK", Ignored);
		return false;
	}
	return true;
}

// SQLite allocates Message, so it is copied into OutError before sqlite3_free releases it.
bool FCollectorStore::Execute(const char* Sql, std::string& OutError)
{
	char* Message = nullptr;
	if (sqlite3_exec(Database, Sql, nullptr, nullptr, &Message) != SQLITE_OK)
	{
		OutError = Message ? Message : sqlite3_errmsg(Database);
		sqlite3_free(Message);
		return false;
	}
	return true;
}

// Gives 0 also when the statement cannot be prepared or returns no row, so callers cannot tell a
// failure from a real 0.
int64 FCollectorStore::QueryInteger(const char* Sql) const
{
	FStatement Statement(Database, Sql);
	return Statement && sqlite3_step(*Statement) == SQLITE_ROW ? sqlite3_column_int64(*Statement, 0) : 0;
}

FCollectorStoreResult FCollectorStore::StoreRequest(const FCollectorRequest& Request, const std::string& ReceivedUtc, std::string& OutError)
{
	const FScopeLock Guard(Lock);
	FCollectorStoreResult Result;
	if (!Database)
	{
		OutError = "the database is not open";
		return Result;
	}
	if (!Execute("BEGIN IMMEDIATE", OutError))
	{
		return Result;
	}
	// The lookup and the insert share the transaction, so two uploads of one key racing (on two
	// connections, or from two collectors on one file) still store it once.
	const std::optional<std::string>& Key = Request.IdempotencyKey;
	// CountRepeat succeeds whether or not it finds the key; the id tells which. Say a key is first
	// stored with request 7: the id comes back 0 and the inserts run. On a resend it comes back 7,
	// bRepeat becomes true, the inserts are skipped and only the raised count is committed.
	bool bWritten = !Key || CountRepeat(*Key, Result.RequestId, OutError);
	Result.bRepeat = Result.RequestId != 0;
	if (bWritten && !Result.bRepeat)
	{
		Result.RequestId = InsertRequest(Request, ReceivedUtc, OutError);
		bWritten = Result.RequestId != 0 && InsertEvents(Request, ReceivedUtc, Result.RequestId, OutError)
			&& (!Key || InsertKey(*Key, Result.RequestId, OutError));
	}
	// A failed COMMIT can leave the transaction open, and the next BEGIN would then fail, so it is
	// rolled back too. A fresh result is returned because Result may hold the id of a row that the
	// rollback removed.
	if (!bWritten || !Execute("COMMIT", OutError))
	{
		std::string Ignored;
		Execute("ROLLBACK", Ignored);
		return FCollectorStoreResult();
	}
	return Result;
}

int64 FCollectorStore::InsertRequest(const FCollectorRequest& Request, const std::string& ReceivedUtc, std::string& OutError)
{
	FStatement Insert(Database, "INSERT INTO requests(received_utc, protocol, body_bytes, event_count, body) VALUES(?, ?, ?, ?, ?)");
	Insert.Bind(1, ReceivedUtc);
	Insert.Bind(2, std::string(LexToString(Request.Protocol)));
	Insert.Bind(3, int64(Request.BodyBytes));
	Insert.Bind(4, int64(Request.Events.size()));
	Insert.Bind(5, Request.Raw);
	if (!Insert.Run())
	{
		OutError = sqlite3_errmsg(Database);
		return 0;
	}
	// This value belongs to the connection, and Lock is held, so no other insert can come between.
	return sqlite3_last_insert_rowid(Database);
}

// Looks up and counts in one statement: RETURNING yields a row only if the key exists, and at most
// one as the key is the primary key. False means a database error, not an unknown key.
bool FCollectorStore::CountRepeat(const std::string& Key, int64& OutRequestId, std::string& OutError)
{
	FStatement Update(Database, "UPDATE upload_keys SET repeats = repeats + 1 WHERE upload_key = ? RETURNING request_id");
	OutRequestId = 0;
	if (Update)
	{
		Update.Bind(1, Key);
		int Step = sqlite3_step(*Update);
		if (Step == SQLITE_ROW)
		{
			OutRequestId = sqlite3_column_int64(*Update, 0);
			// Steps past the row to the end, so that an error reported there is not missed.
			Step = sqlite3_step(*Update);
		}
		if (Step == SQLITE_DONE)
		{
			return true;
		}
	}
	OutError = sqlite3_errmsg(Database);
	return false;
}

bool FCollectorStore::InsertKey(const std::string& Key, int64 RequestId, std::string& OutError)
{
	FStatement Insert(Database, "INSERT INTO upload_keys(upload_key, request_id) VALUES(?, ?)");
	Insert.Bind(1, Key);
	Insert.Bind(2, RequestId);
	if (!Insert.Run())
	{
		OutError = sqlite3_errmsg(Database);
		return false;
	}
	return true;
}

bool FCollectorStore::InsertEvents(const FCollectorRequest& Request, const std::string& ReceivedUtc, int64 RequestId, std::string& OutError)
{
	FStatement Insert(Database,
		"INSERT INTO events(request_id, received_utc, protocol, session_id, app_id, app_version, user_id, app_environment, "
		"upload_type, event_name, date_offset, attributes) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
	if (!Insert)
	{
		OutError = sqlite3_errmsg(Database);
		return false;
	}
	for (const FCollectorEvent& Event : Request.Events)
	{
		// A statement that has been stepped refuses new bindings until it is reset. The old
		// bindings outlive the reset, so all twelve are set again for each event.
		sqlite3_reset(*Insert);
		Insert.Bind(1, RequestId);
		Insert.Bind(2, ReceivedUtc);
		Insert.Bind(3, std::string(LexToString(Request.Protocol)));
		Insert.Bind(4, Request.SessionId);
		Insert.Bind(5, Request.AppId);
		Insert.Bind(6, Request.AppVersion);
		Insert.Bind(7, Request.UserId);
		Insert.Bind(8, Request.AppEnvironment);
		Insert.Bind(9, Request.UploadType);
		Insert.Bind(10, Event.Name);
		Insert.Bind(11, Event.DateOffset);
		Insert.Bind(12, AttributesToJson(Event.Attributes));
		if (sqlite3_step(*Insert) != SQLITE_DONE)
		{
			OutError = sqlite3_errmsg(Database);
			return false;
		}
	}
	return true;
}
