// The store's readers for the page and the JSON report: the sessions with their counts, and the
// requests as they arrived.
#include "CollectorStatement.h"
#include "CollectorStore.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <set>

namespace
{
	// Takes each byte as unsigned because tolower is undefined for negative values. In the "C"
	// locale it changes only A to Z, as SQLite's lower() does.
	std::string AsciiLower(std::string Text)
	{
		std::transform(Text.begin(), Text.end(), Text.begin(), [](unsigned char Byte) { return char(std::tolower(Byte)); });
		return Text;
	}

	// Lets ReadRequests serve an older database opened read-only, which CreateSchema leaves
	// without the body column. It gives false as well when the query cannot run.
	bool HasColumn(sqlite3* Database, const char* Table, const char* Column)
	{
		FStatement Select(Database, "SELECT count(*) FROM pragma_table_info(?) WHERE name = ?");
		Select.Bind(1, std::string(Table));
		Select.Bind(2, std::string(Column));
		return Select && sqlite3_step(*Select) == SQLITE_ROW && sqlite3_column_int64(*Select, 0) > 0;
	}

	// The resends dropped per request id; empty for a database made before keys were kept.
	std::map<int64, int64> RepeatsByRequest(sqlite3* Database)
	{
		std::map<int64, int64> Repeats;
		FStatement Select(Database, "SELECT request_id, repeats FROM upload_keys WHERE repeats > 0");
		while (Select && sqlite3_step(*Select) == SQLITE_ROW)
		{
			Repeats[sqlite3_column_int64(*Select, 0)] = sqlite3_column_int64(*Select, 1);
		}
		return Repeats;
	}
}

// Groups the events in one pass in id order, so a session's first row supplies its identity and
// its place in the list.
bool FCollectorStore::ReadSessions(std::vector<FStoredSession>& OutSessions, std::string& OutError) const
{
	const FScopeLock Guard(Lock);
	OutSessions.clear();
	FStatement Select(Database, "SELECT request_id, received_utc, session_id, app_id, app_version, user_id, app_environment FROM events ORDER BY id");
	if (!Select)
	{
		OutError = Database ? sqlite3_errmsg(Database) : "the database is not open";
		return false;
	}
	const std::map<int64, int64> Repeats = RepeatsByRequest(Database);
	// Maps the lower-case session ID to a position in OutSessions, not to a pointer, since the
	// vector may move its elements as it grows. IDs "AB", "ab", "cd" get positions 0, 0 and 1.
	std::map<std::string, size_t> IndexByKey;
	std::vector<std::set<int64>> RequestsOf;
	int Step = SQLITE_ROW;
	while ((Step = sqlite3_step(*Select)) == SQLITE_ROW)
	{
		const std::string SessionId = Select.Text(2);
		const auto [Found, bNew] = IndexByKey.try_emplace(AsciiLower(SessionId), OutSessions.size());
		if (bNew)
		{
			FStoredSession& Session = OutSessions.emplace_back();
			Session.SessionId = SessionId;
			Session.AppId = Select.Text(3);
			Session.AppVersion = Select.Text(4);
			Session.UserId = Select.Text(5);
			Session.AppEnvironment = Select.OptionalText(6);
			Session.FirstReceived = Select.Text(1);
			// Grows in step with OutSessions, so one index serves both.
			RequestsOf.emplace_back();
		}
		FStoredSession& Session = OutSessions[Found->second];
		++Session.Events;
		// Overwritten by each row, so the last event's time remains.
		Session.LastReceived = Select.Text(1);
		const int64 RequestId = sqlite3_column_int64(*Select, 0);
		// insert reports true only the first time this session meets the request. Three events of
		// one request that was resent twice thus give Events 3, Requests 1 and RepeatsDropped 2,
		// not 6.
		if (RequestsOf[Found->second].insert(RequestId).second)
		{
			++Session.Requests;
			const auto Repeat = Repeats.find(RequestId);
			Session.RepeatsDropped += Repeat != Repeats.end() ? Repeat->second : 0;
		}
	}
	if (Step != SQLITE_DONE)
	{
		OutError = sqlite3_errmsg(Database);
		return false;
	}
	return true;
}

bool FCollectorStore::ReadRequests(const std::vector<int64>& Ids, std::vector<FStoredRequest>& OutRequests, std::string& OutError) const
{
	const FScopeLock Guard(Lock);
	OutRequests.clear();
	const bool bHasBodies = HasColumn(Database, "requests", "body");
	// The constant NULL keeps the column count the same, so column 4 simply reads as no body.
	FStatement Select(Database, bHasBodies ? "SELECT id, received_utc, protocol, event_count, body FROM requests WHERE id = ?"
										   : "SELECT id, received_utc, protocol, event_count, NULL FROM requests WHERE id = ?");
	if (!Select)
	{
		OutError = Database ? sqlite3_errmsg(Database) : "the database is not open";
		return false;
	}
	// Sorting gives arrival order and removing duplicates gives each request once: {5, 2, 5}
	// becomes {2, 5}.
	std::vector<int64> Sorted = Ids;
	std::sort(Sorted.begin(), Sorted.end());
	Sorted.erase(std::unique(Sorted.begin(), Sorted.end()), Sorted.end());
	for (const int64 Id : Sorted)
	{
		// Makes the statement ready for the next id, as the step before may have left it on a row.
		sqlite3_reset(*Select);
		Select.Bind(1, Id);
		const int Step = sqlite3_step(*Select);
		// An id without a row goes straight to SQLITE_DONE and is passed over without an error.
		if (Step == SQLITE_ROW)
		{
			FStoredRequest& Row = OutRequests.emplace_back();
			Row.Id = sqlite3_column_int64(*Select, 0);
			Row.ReceivedUtc = Select.Text(1);
			Row.Protocol = Select.Text(2) == "legacy" ? ECollectorProtocol::Legacy : ECollectorProtocol::Collector;
			Row.EventCount = sqlite3_column_int64(*Select, 3);
			Row.Body = Select.OptionalText(4);
		}
		else if (Step != SQLITE_DONE)
		{
			OutError = sqlite3_errmsg(Database);
			return false;
		}
	}
	return true;
}
