// The keys of one mapped store file and the record that holds each key's newest value: loading
// (skipping damaged records), taking in what another writer committed, and writing a value in
// place or in a new record, growing the file when it is full.
//
// Threads: not thread-safe; FAnalyticsPropertyStore holds its lock around every call.
#pragma once

#include "AnalyticsPropertyStore.h"
#include "PropertyStoreFile.h"
#include "PropertyStoreKeyMap.h"
#include "PropertyStoreValue.h"

class FPropertyStoreIndex
{
public:
	using EStatus = FAnalyticsPropertyStore::EStatus;

	// Binds to a new empty file of Capacity bytes (clamped to the file size limits).
	bool Create(const FString& Pathname, uint32 Capacity);
	// Binds to an existing file; false when it cannot be opened or its header is damaged.
	bool Load(const FString& Pathname);
	void Close();
	const FPropertyStoreFile& GetFile() const { return File; }
	FPropertyStoreFile& GetFile() { return File; }

	// Takes in the records that another store object committed to the file since the last call.
	void Refresh();
	// The key's current value (pointing into the mapping, valid until the next write); false
	// when the key holds none.
	bool FindValue(const FString& Key, PropertyStoreFormat::FSlotValue& OutValue) const;
	// Success, NotBound or ReadOnly.
	EStatus CheckWritable() const;
	// Stores Value under Key; MaxLength is the room to keep for later texts.
	EStatus Write(const FString& Key, const PropertyStoreValue::FEncoded& Value, uint32 MaxLength);
	// Syncs the file (bAsync: starts it) unless nothing was written since the last sync; after a
	// synchronous sync each key's current slot is durable, and later writes leave it alone.
	EStatus Flush(bool bAsync);
	// Calls Visitor(key, value) for every key that holds a value, in first-appearance order.
	template <typename F>
	void ForEachValue(F&& Visitor) const
	{
		Index.ForEach([this, &Visitor](const FString& Key, const PropertyStoreFormat::FRecord& Record) {
			PropertyStoreFormat::FSlotValue Value;
			if (PropertyStoreFormat::ReadCurrent(File.Data(), Record, Value))
			{
				Visitor(Key, Value);
			}
		});
	}

private:
	bool Bind();
	void Scan(uint32 From, uint32 To);
	void Merge(const PropertyStoreFormat::FRecord& Record);
	uint64 CurrentSequence(const PropertyStoreFormat::FRecord& Record) const;
	EStatus Reserve(uint32 Bytes);
	void MarkDurable();
	EStatus Append(const FString& Key, PropertyStoreFormat::FRecord* Existing, const PropertyStoreValue::FEncoded& Value, uint32 MaxLength);

	FPropertyStoreFile File;
	FPropertyStoreKeyMap Index;
	// Where the next record goes: the end of the last record that passed its checks.
	uint32 AppendAt = 0;
	// The committed length as last read or written; another value in the file means another
	// writer has committed records since.
	uint32 SeenCommitted = 0;
	// Set by every write and by Create, cleared by a synchronous Flush.
	bool bUnsynced = false;
};
