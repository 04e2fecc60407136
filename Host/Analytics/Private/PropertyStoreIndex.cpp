/*
 * Keeps an index from key to record over a mapped store file and turns lookups and writes into
 * slot reads and record appends. Load goes through Bind and Scan, with Merge choosing one record
 * per key. AppendAt, SeenCommitted and the index describe one state of the file, so an append
 * updates all three and Refresh realigns them after another writer's commit. Write does not test
 * for an open, writable file, so CheckWritable has to come first.
 */
#include "PropertyStoreIndex.h"

#include <algorithm>

namespace Format = PropertyStoreFormat;
using Format::FRecord;
using Format::FSlotValue;
using PropertyStoreValue::FEncoded;

bool FPropertyStoreIndex::Create(const FString& Pathname, uint32 Capacity)
{
	Close();
	// Clamping comes before rounding; both limits are multiples of 8, so the result stays within
	// them: 100 gives 256 and 1001 gives 1008.
	const uint32 Size = Format::Align8(std::clamp(Capacity, Format::MinFileBytes, Format::MaxFileBytes));
	if (!File.CreateReplacing(Pathname, Size, &Format::WriteHeader))
	{
		return false;
	}
	AppendAt = SeenCommitted = Format::HeaderBytes;
	bUnsynced = true;
	return true;
}

bool FPropertyStoreIndex::Load(const FString& Pathname)
{
	Close();
	// The minimum size lets Bind read the whole header; Close then undoes an open whose header
	// Bind refused.
	if (!File.OpenExisting(Pathname, Format::HeaderBytes, Format::MaxFileBytes) || !Bind())
	{
		Close();
		return false;
	}
	return true;
}

void FPropertyStoreIndex::Close()
{
	File.Close();
	Index.Empty();
	AppendAt = SeenCommitted = 0;
	bUnsynced = false;
}

bool FPropertyStoreIndex::Bind()
{
	SeenCommitted = Format::LoadCommitted(File.Data());
	if (!Format::IsHeaderValid(File.Data(), File.Size()) || SeenCommitted < Format::HeaderBytes)
	{
		HOST_LOG(LogAnalytics, Warning, TEXT("Property store '%s' has a damaged header and was not loaded."), *File.GetPathname());
		return false;
	}
	// A committed length past the end (a size change lost in a power cut) keeps what is there.
	const uint32 End = std::min(SeenCommitted, File.Size());
	Scan(Format::HeaderBytes, End);
	// Scan stopped at a record it could not accept. The load still succeeds, and the next append
	// starts at AppendAt, over the skipped bytes.
	if (AppendAt < End)
	{
		HOST_LOG(LogAnalytics, Warning, TEXT("Property store '%s' is damaged at offset %u; the %u bytes from there on were skipped."),
			*File.GetPathname(), AppendAt, End - AppendAt);
	}
	return true;
}

void FPropertyStoreIndex::Scan(uint32 From, uint32 To)
{
	uint32 Offset = From;
	FRecord Record;
	while (Offset < To && Format::ReadRecord(File.Data(), Offset, To, Record))
	{
		Merge(Record);
		Offset += Record.Size;
	}
	AppendAt = Offset;
}

void FPropertyStoreIndex::Merge(const FRecord& Record)
{
	const std::string_view KeyBytes = Format::RecordKey(File.Data(), Record);
	const FString Key = FString::FromUTF8(KeyBytes.data(), int32(KeyBytes.size()));
	// What the file holds when it is read is kept as the durable value until the next flush.
	FRecord Holder = Record;
	FSlotValue Value;
	const uint64 Sequence = Format::ReadCurrent(File.Data(), Holder, Value, &Holder.DurableSlot) ? Value.Sequence : 0;
	// On an equal or higher sequence the later record wins, and a record with no valid slot counts
	// as 0. Overwriting the entry keeps the key's place in the order.
	FRecord* Existing = Index.Find(Key);
	if (Existing == nullptr)
	{
		Index.Add(Key, Holder);
	}
	else if (Sequence >= CurrentSequence(*Existing))
	{
		*Existing = Holder;
	}
}

FPropertyStoreIndex::EStatus FPropertyStoreIndex::Flush(bool bAsync)
{
	if (!File.IsOpen())
	{
		return FAnalyticsPropertyStore::NotBound;
	}
	if (!bUnsynced)
	{
		return FAnalyticsPropertyStore::Success;
	}
	if (!File.Sync(bAsync))
	{
		return FAnalyticsPropertyStore::IoError;
	}
	// An asynchronous sync promises nothing yet, so bUnsynced stays set and a later synchronous
	// Flush still does the work.
	if (!bAsync)
	{
		// This must follow a successful Sync: marking earlier would free the old durable slot for
		// reuse while the newer value might not be on disk.
		MarkDurable();
		bUnsynced = false;
	}
	return FAnalyticsPropertyStore::Success;
}

void FPropertyStoreIndex::MarkDurable()
{
	Index.ForEach([this](const FString&, FRecord& Record) {
		FSlotValue Value;
		Format::ReadCurrent(File.Data(), Record, Value, &Record.DurableSlot);
	});
}

uint64 FPropertyStoreIndex::CurrentSequence(const FRecord& Record) const
{
	FSlotValue Value;
	return Format::ReadCurrent(File.Data(), Record, Value) ? Value.Sequence : 0;
}

void FPropertyStoreIndex::Refresh()
{
	if (!File.IsOpen())
	{
		return;
	}
	const uint32 Committed = Format::LoadCommitted(File.Data());
	// Values rewritten in place leave the committed length alone and need no work here, as lookups
	// read the slots from the mapping.
	if (Committed == SeenCommitted)
	{
		return;
	}
	SeenCommitted = Committed;
	if (Committed > File.Size() && !File.Remap(Format::HeaderBytes, Format::MaxFileBytes))
	{
		return;
	}
	const uint32 End = std::min(Committed, File.Size());
	// The committed length now ends before records already indexed, so their offsets can no longer
	// be relied on and the index is rebuilt from the header on.
	if (End < AppendAt)
	{
		Index.Empty();
		Scan(Format::HeaderBytes, End);
	}
	else
	{
		Scan(AppendAt, End);
	}
}

namespace
{
	// The file holds keys as UTF-8, where an unpaired surrogate is U+FFFD. A key holding an
	// unpaired surrogate is used in the form it reads back as, so the writer and every reader of the file
	// agree on the keys (two keys that differ only in unpaired surrogates are one key).
	bool HasSurrogate(const FString& Key)
	{
		const std::u16string_view Units = Key.View();
		for (size_t Index = 0; Index < Units.size(); ++Index)
		{
			const TCHAR Unit = Units[Index];
			// A high unit followed by a low one is a pair and both are stepped over: D83D DE00
			// passes, while D83D alone returns true.
			if (Unit >= 0xD800 && Unit <= 0xDBFF && Index + 1 < Units.size() && Units[Index + 1] >= 0xDC00 && Units[Index + 1] <= 0xDFFF)
			{
				++Index;
				continue;
			}
			if (Unit >= 0xD800 && Unit <= 0xDFFF)
			{
				return true;
			}
		}
		return false;
	}

	FString StoredForm(const FString& Key)
	{
		const std::string Bytes = Key.ToUTF8();
		return FString::FromUTF8(Bytes.data(), int32(Bytes.size()));
	}
}

bool FPropertyStoreIndex::FindValue(const FString& Key, FSlotValue& OutValue) const
{
	if (HasSurrogate(Key))
	{
		const FString Stored = StoredForm(Key);
		const FRecord* Record = Index.Find(Stored);
		return Record != nullptr && Format::ReadCurrent(File.Data(), *Record, OutValue);
	}
	const FRecord* Record = Index.Find(Key);
	return Record != nullptr && Format::ReadCurrent(File.Data(), *Record, OutValue);
}

FPropertyStoreIndex::EStatus FPropertyStoreIndex::CheckWritable() const
{
	return !File.IsOpen() ? FAnalyticsPropertyStore::NotBound
		: File.IsReadOnly() ? FAnalyticsPropertyStore::ReadOnly : FAnalyticsPropertyStore::Success;
}

FPropertyStoreIndex::EStatus FPropertyStoreIndex::Write(const FString& Key, const FEncoded& Value, uint32 MaxLength)
{
	if (Value.Length > Format::MaxValueBytes)
	{
		return FAnalyticsPropertyStore::TooLarge;
	}
	if (HasSurrogate(Key))
	{
		// U+FFFD lies outside D800 to DFFF, so the stored form recurses no further.
		return Write(StoredForm(Key), Value, MaxLength);
	}
	FRecord* Record = Index.Find(Key);
	bUnsynced = true;
	if (Record != nullptr && Value.Length <= Record->ValueRoom)
	{
		// With durable slot 0 and current slot 1 the value goes to slot 2, and the next one back
		// to slot 1; slot 0 stays until a synchronous flush.
		Format::WriteValue(File.Data(), *Record, Record->DurableSlot, Value.Type, Value.Data(), Value.Length);
		return FAnalyticsPropertyStore::Success;
	}
	return Append(Key, Record, Value, MaxLength);
}

FPropertyStoreIndex::EStatus FPropertyStoreIndex::Append(const FString& Key, FRecord* Existing, const FEncoded& Value, uint32 MaxLength)
{
	// An owned copy, because RecordKey points into the mapping and Reserve may grow the file
	// before the key is written.
	std::string KeyBytes;
	// Length 5 with MaxLength 0 gives a room of 8. Length 20 outgrowing a room of 16 gives 24
	// here, which doubling the old room raises to 32.
	uint32 Room = Format::Align8(std::max({ Value.Length, std::min(MaxLength, Format::MaxValueBytes), 8u }));
	uint64 Sequence = 1;
	if (Existing != nullptr)
	{
		// A text that outgrew its room moves to a record with at least twice the room, so a
		// growing value moves only a few times. Its higher sequence number makes it the holder.
		KeyBytes = Format::RecordKey(File.Data(), *Existing);
		Room = std::min(std::max(Room, Existing->ValueRoom * 2), Format::MaxValueBytes);
		Sequence = CurrentSequence(*Existing) + 1;
	}
	else
	{
		KeyBytes = Key.ToUTF8();
		if (KeyBytes.size() > Format::MaxKeyBytes)
		{
			return FAnalyticsPropertyStore::InvalidKey;
		}
	}
	const uint32 Size = Format::RecordSize(uint32(KeyBytes.size()), Room);
	if (const EStatus Status = Reserve(Size); Status != FAnalyticsPropertyStore::Success)
	{
		return Status;
	}
	const FRecord Record = Format::WriteRecord(File.Data(), AppendAt, KeyBytes, Room, Value.Type, Value.Data(), Value.Length, Sequence);
	AppendAt += Size;
	// Noting our own commit keeps Refresh from taking it for another writer's.
	SeenCommitted = AppendAt;
	// Moving the committed length past the record is what makes it part of the file.
	Format::StoreCommitted(File.Data(), AppendAt);
	if (Existing != nullptr)
	{
		*Existing = Record;
	}
	else
	{
		Index.Add(Key, Record);
	}
	return FAnalyticsPropertyStore::Success;
}

FPropertyStoreIndex::EStatus FPropertyStoreIndex::Reserve(uint32 Bytes)
{
	const uint64 Needed = uint64(AppendAt) + Bytes;
	if (Needed <= File.Size())
	{
		return FAnalyticsPropertyStore::Success;
	}
	if (Needed > Format::MaxFileBytes)
	{
		return FAnalyticsPropertyStore::TooLarge;
	}
	// At size 256 with 300 bytes needed, doubling gives 512 but rounding up to 4096 wins. The cap
	// still covers Needed, which was checked above.
	const uint64 Doubled = std::max<uint64>(uint64(File.Size()) * 2, (Needed + 4095) & ~uint64(4095));
	return File.Grow(uint32(std::min<uint64>(Doubled, Format::MaxFileBytes))) ? FAnalyticsPropertyStore::Success : FAnalyticsPropertyStore::IoError;
}
