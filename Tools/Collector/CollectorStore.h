// The collector's SQLite database: one row per request received and one row per event, with the
// identity of its request, its name, its date offset and its attributes as JSON text. The
// attributes are stored as a list of [name, value] pairs, in arrival order, because an event may
// carry the same name twice. Each request is written in one transaction: it is stored whole or
// not at all. A request with an Idempotency-Key is stored once: its key is kept with a count of
// the resends that came after it, in the file, so a restarted collector still knows it.
//
// Threads: every operation may run on any thread; one lock serialises them. They block for the
// database work (and up to 5 s while another process holds a file database locked).
#pragma once

#include "CollectorStoredRows.h"
#include "HostMutex.h"

#include <map>
#include <string>
#include <vector>

struct sqlite3;

// What StoreRequest did.
struct FCollectorStoreResult
{
	// The row id of the stored request (for a resend, of the one stored first); 0 on failure.
	int64 RequestId = 0;
	// True when the key had been stored before: only its count of resends changed.
	bool bRepeat = false;
};

class FCollectorStore
{
public:
	FCollectorStore() = default;
	~FCollectorStore();
	FCollectorStore(const FCollectorStore&) = delete;
	FCollectorStore& operator=(const FCollectorStore&) = delete;

	// Opens (and for writing, creates) the database at Path, or ":memory:". A read-only open
	// needs an existing collector database. False with the reason; the store stays closed.
	bool Open(const std::string& Path, bool bReadOnly, std::string& OutError);
	bool IsOpen() const;

	// Writes the request and its events, received at ReceivedUtc, in one transaction, unless its
	// IdempotencyKey is stored already: then it only counts the resend. A RequestId of 0 comes with
	// the reason when nothing was written.
	FCollectorStoreResult StoreRequest(const FCollectorRequest& Request, const std::string& ReceivedUtc, std::string& OutError);

	// Every event in arrival order. False with the reason when the database cannot be read.
	bool ReadEvents(std::vector<FStoredEvent>& OutEvents, std::string& OutError) const;
	// The events of the session SessionId (matched without regard to ASCII case), in arrival order.
	bool ReadSessionEvents(const std::string& SessionId, std::vector<FStoredEvent>& OutEvents, std::string& OutError) const;
	// Every session in the order its first event arrived.
	bool ReadSessions(std::vector<FStoredSession>& OutSessions, std::string& OutError) const;
	// The requests of the given row ids that exist, in arrival order.
	bool ReadRequests(const std::vector<int64>& Ids, std::vector<FStoredRequest>& OutRequests, std::string& OutError) const;
	// The number of events of each name (an empty map when the database cannot be read).
	std::map<std::string, int64> CountEventsByName() const;
	// Total events and requests stored (0 when the database cannot be read).
	int64 CountEvents() const;
	int64 CountRequests() const;
	// Resends of a stored key that were dropped, over the life of the database (0 when unknown).
	int64 CountRepeats() const;

private:
	bool CreateSchema(std::string& OutError) REQUIRES(Lock);
	bool Execute(const char* Sql, std::string& OutError) REQUIRES(Lock);
	int64 QueryInteger(const char* Sql) const REQUIRES(Lock);
	bool ReadEventRows(const std::string& Sql, const std::string* Parameter, std::vector<FStoredEvent>& OutEvents, std::string& OutError) const REQUIRES(Lock);
	// The request's row id, or 0 with the reason.
	int64 InsertRequest(const FCollectorRequest& Request, const std::string& ReceivedUtc, std::string& OutError) REQUIRES(Lock);
	bool InsertEvents(const FCollectorRequest& Request, const std::string& ReceivedUtc, int64 RequestId, std::string& OutError) REQUIRES(Lock);
	// Counts a resend of Key when it is stored: OutRequestId is then the id stored under it, else 0.
	bool CountRepeat(const std::string& Key, int64& OutRequestId, std::string& OutError) REQUIRES(Lock);
	bool InsertKey(const std::string& Key, int64 RequestId, std::string& OutError) REQUIRES(Lock);

	mutable FMutex Lock;
	sqlite3* Database GUARDED_BY(Lock) = nullptr;
};
