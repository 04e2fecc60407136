// The on-disk layout of a property store file (described for users in AnalyticsPropertyStore.h)
// and the routines that read and write its parts in a mapped file. Every reader checks bounds
// and checksums against the mapped size it is given, so a hostile file can make a record or a
// slot invalid but never make a read leave the mapping.
//
// Threads: pure functions over memory that the caller owns; the caller serialises writers.
#pragma once

#include "CoreTypes.h"
#include "Crc32c.h"

#include <string_view>

namespace PropertyStoreFormat
{
	constexpr uint32 FileMagic = 0x53504148;   // "HAPS" in file order
	constexpr uint32 RecordTag = 0x52504148;   // "HAPR"
	constexpr uint16 FormatVersion = 1;
	constexpr uint32 HeaderBytes = 64;
	constexpr uint32 RecordHeadBytes = 16;
	constexpr uint32 SlotHeadBytes = 16;
	constexpr int32 SlotCount = 3;
	constexpr uint32 MinFileBytes = 256;
	constexpr uint32 MaxFileBytes = 16u << 20;
	constexpr uint32 MaxKeyBytes = 1024;
	constexpr uint32 MaxValueBytes = 1u << 20;

	// Value types as stored in a slot.
	enum class EType : uint8
	{
		None = 0,
		Int32 = 1,
		UInt32 = 2,
		Int64 = 3,
		UInt64 = 4,
		Float = 5,
		Double = 6,
		Bool = 7,
		DateTime = 8,
		Text = 9,
	};

	constexpr uint32 Align8(uint32 Value) { return (Value + 7u) & ~7u; }

	// A record that passed its checks: where its key and slots are.
	struct FRecord
	{
		uint32 Offset = 0;
		uint32 KeyBytes = 0;
		uint32 ValueRoom = 0;
		uint32 Size = 0;
		// Kept in memory only: the slot whose value the last synchronous flush made durable.
		int32 DurableSlot = -1;
	};

	// The current value of a record, pointing into the mapping.
	struct FSlotValue
	{
		uint64 Sequence = 0;
		EType Type = EType::None;
		const uint8* Data = nullptr;
		uint32 Length = 0;
	};

	inline uint32 Checksum(const void* Data, size_t Length, uint32 Seed = 0) { return FCrc32c::Compute(Data, Length, Seed); }

	// Writes a fresh header (nothing committed) at Base.
	void WriteHeader(uint8* Base);
	// True when the header's fixed fields and checksum hold.
	bool IsHeaderValid(const uint8* Base, uint32 MappedBytes);
	// The committed length (an atomic load), and its atomic update.
	uint32 LoadCommitted(const uint8* Base);
	void StoreCommitted(uint8* Base, uint32 Committed);

	uint32 RecordSize(uint32 KeyBytes, uint32 ValueRoom);
	// Reads the record at Offset if it lies within End and its head and key pass their checks.
	bool ReadRecord(const uint8* Base, uint32 Offset, uint32 End, FRecord& Out);
	std::string_view RecordKey(const uint8* Base, const FRecord& Record);

	// The valid slot with the highest sequence number (its index in OutSlot); false when no slot
	// is valid.
	bool ReadCurrent(const uint8* Base, const FRecord& Record, FSlotValue& Out, int32* OutSlot = nullptr);
	// Writes Data into a slot that is neither current nor DurableSlot (the one last synced to
	// disk, -1 for none), committing it with the next sequence number.
	void WriteValue(uint8* Base, const FRecord& Record, int32 DurableSlot, EType Type, const uint8* Data, uint32 Length);
	// Writes a whole record at Offset (slot 0 holding the value with Sequence, the others empty).
	// The caller commits it by moving the committed length past it.
	FRecord WriteRecord(uint8* Base, uint32 Offset, std::string_view Key, uint32 ValueRoom,
		EType Type, const uint8* Data, uint32 Length, uint64 Sequence);

	// The payload length a type must have; 0 for text (any length up to the room).
	uint32 FixedLength(EType Type);
}
