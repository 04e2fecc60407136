// A prepared SQLite statement that is finalised when it goes, with the binding and reading
// helpers the collector's store uses. Shared by the store's writing and reading halves only.
//
// Threads: an object belongs to the thread that made it, under the store's lock.
#pragma once

#include "CoreTypes.h"

#include <sqlite3.h>

#include <optional>
#include <string>

// One prepared statement, finalised when it goes.
class FStatement
{
public:
	FStatement(sqlite3* Database, const char* Sql)
	{
		if (Database)
		{
			sqlite3_prepare_v2(Database, Sql, -1, &Handle, nullptr);
		}
	}
	~FStatement() { sqlite3_finalize(Handle); }
	FStatement(const FStatement&) = delete;
	FStatement& operator=(const FStatement&) = delete;

	sqlite3_stmt* operator*() const { return Handle; }
	explicit operator bool() const { return Handle != nullptr; }

	void Bind(int Index, const std::string& Text) { sqlite3_bind_text(Handle, Index, Text.data(), int(Text.size()), SQLITE_TRANSIENT); }
	void Bind(int Index, const std::optional<std::string>& Text) { Text ? Bind(Index, *Text) : void(sqlite3_bind_null(Handle, Index)); }
	void Bind(int Index, int64 Value) { sqlite3_bind_int64(Handle, Index, Value); }
	// Runs a statement that returns no rows; false when it was not prepared or failed.
	bool Run() { return Handle && sqlite3_step(Handle) == SQLITE_DONE; }

	std::string Text(int Column) const
	{
		const unsigned char* Value = sqlite3_column_text(Handle, Column);
		return Value ? std::string(reinterpret_cast<const char*>(Value), size_t(sqlite3_column_bytes(Handle, Column))) : std::string();
	}
	std::optional<std::string> OptionalText(int Column) const
	{
		return sqlite3_column_type(Handle, Column) == SQLITE_NULL ? std::nullopt : std::optional<std::string>(Text(Column));
	}

private:
	sqlite3_stmt* Handle = nullptr;
};
