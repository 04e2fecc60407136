// A small key/value store kept in one file, written so that the file tells what happened to a
// process that crashed. The file is mapped into memory and written in place: a value that Set has
// stored is in the file at once, and another process reads it even when the writer was killed
// (SIGKILL) the next instant; each key then holds its previous or its latest value, never a mix.
// After a synchronous Flush the file is on the disk: a power cut leaves each key its flushed value
// or a later one.
//
// File format (little-endian; records and slots 8-byte aligned):
// - Header, 64 bytes: magic "HAPS", version 1, header size, the committed length (the end of the
//   last whole record; bytes past it are free space) and a checksum of the fixed fields.
// - Records, one per key (a key whose text outgrew its room gets a new record; the newest wins):
//   a 16-byte head (tag, key length, value room, checksum of head and key), the key in UTF-8,
//   then three value slots. A slot holds a sequence number, a checksum, the value's type and
//   length, and the value (numbers in their own size, text in UTF-8, a date-time as its ticks).
// - Set writes a slot that is neither the current one nor the one the last Flush made durable,
//   and commits it by storing its sequence number last; a new record is committed by moving the
//   committed length past it. Load takes, for each key, the slot with the highest sequence number
//   whose checksum holds, and stops at the first record that fails its checks.
// Capacity is the file's initial size in bytes (at least 256). A full file doubles, up to 16 MiB;
// keys take up to 1024 UTF-8 bytes, text values up to 1 MiB. Create over an existing file replaces
// it whole (a new file renamed over the old one), so a store still bound to the old file never
// sees the new one change under it. Files are created 0600.
//
// Threads: every operation may be called from any thread; one lock per store serialises them.
// Several store objects (in one process or several) may share a file when they write one after
// another, for instance under a machine-wide lock; each operation first takes in what another
// writer committed. Two writers at the same instant are not supported.
#pragma once

#include "AnalyticsEventAttribute.h"
#include "DateTime.h"

#include <memory>

class HOSTANALYTICS_API FAnalyticsPropertyStore
{
public:
	enum EStatus : int32
	{
		Success = 0,
		NotFound,     // the key holds no value
		TypeMismatch, // the stored value does not convert to the asked type
		Declined,     // the condition of a conditional Set said no
		InvalidKey,   // longer than 1024 UTF-8 bytes
		TooLarge,     // the value, or the file it would need, passes the size limits
		NotBound,     // no Create or Load has succeeded
		ReadOnly,     // the file could only be opened for reading
		IoError,      // the system refused to grow or sync the file, or growth would pass RLIMIT_FSIZE
	};

	using FCondition = TFunction<bool(const uint32* CurrentValue, const uint32& NewValue)>;

	FAnalyticsPropertyStore();
	// Unmaps and closes without syncing: the values stay in the file for other processes.
	~FAnalyticsPropertyStore();
	FAnalyticsPropertyStore(const FAnalyticsPropertyStore&) = delete;
	FAnalyticsPropertyStore& operator=(const FAnalyticsPropertyStore&) = delete;

	// Binds to a new empty store at Pathname (replacing any file there); false, and unbound, when
	// the file cannot be made. Capacity: initial file size in bytes.
	bool Create(const FString& Pathname, uint32 Capacity);
	// Binds to an existing store; false when the file is missing, not a regular file (symlinks are
	// not followed, a FIFO never blocks), too small or large, or its header is damaged. Damaged
	// records are skipped. Opens read-only when writing is not allowed (Set then gives ReadOnly).
	bool Load(const FString& Pathname);
	// Unbinds (as the destructor does); the store may Create or Load again.
	void Close();
	bool IsBound() const;
	FString GetPathname() const;

	// Store Value under Key (any text, empty included; keys ignore case and keep their first
	// spelling). Success when stored.
	// No system call unless the file must grow.
	EStatus Set(const FString& Key, int32 Value);
	EStatus Set(const FString& Key, uint32 Value);
	EStatus Set(const FString& Key, int64 Value);
	EStatus Set(const FString& Key, uint64 Value);
	EStatus Set(const FString& Key, float Value);
	EStatus Set(const FString& Key, double Value);
	EStatus Set(const FString& Key, bool Value);
	EStatus Set(const FString& Key, const FDateTime& Value);
	// Text. MaxLength: when the key needs a new record, the room in UTF-8 bytes to give it, so that
	// later values up to that length are written in place (0: room for this value).
	EStatus Set(const FString& Key, const FString& Value, uint32 MaxLength = 0);
	EStatus Set(const FString& Key, const TCHAR* Value, uint32 MaxLength = 0) { return Set(Key, FString(Value), MaxLength); }
	// Stores Value only when Condition(current value or null when the key has none, Value) is true;
	// Declined otherwise, TypeMismatch when the key holds a value that is not a uint32. Condition
	// runs under the store's lock and must not call this store; an empty Condition always passes.
	EStatus Set(const FString& Key, uint32 Value, const FCondition& Condition);

	// Success with OutValue set when Key holds a value of that type; integers convert between their
	// types when the value fits, a float reads as a double. OutValue is untouched otherwise.
	EStatus Get(const FString& Key, int32& OutValue) const;
	EStatus Get(const FString& Key, uint32& OutValue) const;
	EStatus Get(const FString& Key, int64& OutValue) const;
	EStatus Get(const FString& Key, uint64& OutValue) const;
	EStatus Get(const FString& Key, float& OutValue) const;
	EStatus Get(const FString& Key, double& OutValue) const;
	EStatus Get(const FString& Key, bool& OutValue) const;
	EStatus Get(const FString& Key, FDateTime& OutValue) const;
	EStatus Get(const FString& Key, FString& OutValue) const;
	// True when Key holds a value.
	bool Contains(const FString& Key) const;
	// The number of keys that hold a value.
	int32 Num() const;

	// Calls Visitor once per key that holds a value, in the order keys were first set, on the
	// calling thread after the store's lock is released (so it may use the store). Numbers and
	// booleans come as JsonFragment attributes with their decimal or "true"/"false" text, text as
	// String, a date-time as String in ISO 8601. A key that cannot name an attribute (empty,
	// "EventName", "DateOffset") is skipped with a warning.
	void VisitAll(const TFunction<void(FAnalyticsEventAttribute&&)>& Visitor) const;

	// bAsync false: writes the file and its directory entry to the disk and returns when done
	// (Timeout is not enforced: a sync cannot be abandoned halfway); IoError when the system
	// refuses. bAsync true: starts the write-back and returns at once, without the promise. With
	// nothing written since the last synchronous Flush, returns Success at once.
	EStatus Flush(bool bAsync = false, const FTimespan& Timeout = FTimespan::MaxValue());

private:
	struct FImpl;
	std::unique_ptr<FImpl> Impl;
};
