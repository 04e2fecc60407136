/*
 * Reads stored events back and answers the simple counts. ReadEvents and ReadSessionEvents differ
 * only in the SQL they hand to ReadEventRows, which turns each row into an FStoredEvent and parses
 * its attributes from JSON. Each public reader of the store here takes the lock itself, and the
 * helpers expect it to be held.
 */
#include "CollectorStatement.h"
#include "CollectorStore.h"

namespace
{
	// ReadEventRows reads these columns by position, so a change of order here must be made there
	// too.
	const std::string SelectEvents = "SELECT id, request_id, received_utc, protocol, session_id, app_id, app_version, user_id, "
									 "app_environment, upload_type, event_name, date_offset, attributes FROM events";

	// Parsing without exceptions gives a discarded value for broken text, which is not an array
	// and so fails the first test. [["a",1]] passes; [["a",[1]]] does not, as a value may not be
	// an array or object. On false, Out may already hold the earlier pairs.
	bool AttributesFromJson(const std::string& Text, std::vector<FCollectorAttribute>& Out)
	{
		const nlohmann::json Pairs = nlohmann::json::parse(Text, nullptr, false);
		if (!Pairs.is_array())
		{
			return false;
		}
		for (const nlohmann::json& Pair : Pairs)
		{
			if (!Pair.is_array() || Pair.size() != 2 || !Pair[0].is_string() || Pair[1].is_structured())
			{
				return false;
			}
			Out.push_back({Pair[0].get<std::string>(), Pair[1]});
		}
		return true;
	}
}

// The pointer leads into this event's own attribute list, so it lasts only while the event lives
// and that list is unchanged.
const nlohmann::json* FStoredEvent::FindAttribute(const std::string& Name) const
{
	for (const FCollectorAttribute& Attribute : Event.Attributes)
	{
		if (Attribute.Name == Name)
		{
			return &Attribute.Value;
		}
	}
	return nullptr;
}

bool FCollectorStore::ReadEvents(std::vector<FStoredEvent>& OutEvents, std::string& OutError) const
{
	const FScopeLock Guard(Lock);
	return ReadEventRows(SelectEvents + " ORDER BY id", nullptr, OutEvents, OutError);
}

bool FCollectorStore::ReadSessionEvents(const std::string& SessionId, std::vector<FStoredEvent>& OutEvents, std::string& OutError) const
{
	const FScopeLock Guard(Lock);
	// lower(session_id) is the very expression that the index events_by_session is built on, which
	// lets SQLite use the index.
	return ReadEventRows(SelectEvents + " WHERE lower(session_id) = lower(?) ORDER BY id", &SessionId, OutEvents, OutError);
}

// Parameter is null when Sql has no placeholder. On failure OutEvents keeps the rows read so far.
bool FCollectorStore::ReadEventRows(const std::string& Sql, const std::string* Parameter, std::vector<FStoredEvent>& OutEvents, std::string& OutError) const
{
	OutEvents.clear();
	FStatement Select(Database, Sql.c_str());
	if (!Select)
	{
		OutError = Database ? sqlite3_errmsg(Database) : "the database is not open";
		return false;
	}
	if (Parameter)
	{
		Select.Bind(1, *Parameter);
	}
	int Step = SQLITE_ROW;
	while ((Step = sqlite3_step(*Select)) == SQLITE_ROW)
	{
		FStoredEvent& Row = OutEvents.emplace_back();
		Row.Id = sqlite3_column_int64(*Select, 0);
		Row.RequestId = sqlite3_column_int64(*Select, 1);
		Row.ReceivedUtc = Select.Text(2);
		// Any text other than "legacy" reads as Collector.
		Row.Protocol = Select.Text(3) == "legacy" ? ECollectorProtocol::Legacy : ECollectorProtocol::Collector;
		Row.SessionId = Select.Text(4);
		Row.AppId = Select.Text(5);
		Row.AppVersion = Select.Text(6);
		Row.UserId = Select.Text(7);
		Row.AppEnvironment = Select.OptionalText(8);
		Row.UploadType = Select.OptionalText(9);
		Row.Event.Name = Select.Text(10);
		Row.Event.DateOffset = Select.OptionalText(11);
		if (!AttributesFromJson(Select.Text(12), Row.Event.Attributes))
		{
			OutError = "event " + std::to_string(Row.Id) + " has attributes that are not a list of [name, value] pairs";
			return false;
		}
	}
	// The loop also ends on an error, and only SQLITE_DONE proves that the last row was reached.
	if (Step != SQLITE_DONE)
	{
		OutError = sqlite3_errmsg(Database);
		return false;
	}
	return true;
}

std::map<std::string, int64> FCollectorStore::CountEventsByName() const
{
	const FScopeLock Guard(Lock);
	std::map<std::string, int64> Counts;
	FStatement Select(Database, "SELECT event_name, count(*) FROM events GROUP BY event_name");
	while (Select && sqlite3_step(*Select) == SQLITE_ROW)
	{
		Counts[Select.Text(0)] = sqlite3_column_int64(*Select, 1);
	}
	return Counts;
}

int64 FCollectorStore::CountEvents() const
{
	const FScopeLock Guard(Lock);
	return QueryInteger("SELECT count(*) FROM events");
}

int64 FCollectorStore::CountRequests() const
{
	const FScopeLock Guard(Lock);
	return QueryInteger("SELECT count(*) FROM requests");
}

int64 FCollectorStore::CountRepeats() const
{
	const FScopeLock Guard(Lock);
	// A database from before keys were kept has no such table, and no resends.
	return QueryInteger("SELECT coalesce(sum(repeats), 0) FROM upload_keys");
}
