/*
 * Lays out and checks the store's bytes directly in mapped memory: a header, then records that
 * each hold a key and several slots for its value. An update goes into a spare slot and becomes
 * current through a higher sequence number, so the previous value stays readable if the write is
 * cut short. Readers try the slots from newest to oldest and accept the first whose checks hold.
 * WriteRecord does not publish what it appends; the committed size in the header is raised
 * separately through StoreCommitted.
 */
#include "PropertyStoreFormat.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>

static_assert(std::endian::native == std::endian::little, "the store file is little-endian and written in place");

namespace PropertyStoreFormat
{
	namespace
	{
		// Header fields.
		constexpr uint32 MagicAt = 0, VersionAt = 4, HeaderSizeAt = 6, CommittedAt = 8, HeaderSumAt = 12;
		// Record head fields.
		constexpr uint32 TagAt = 0, KeyBytesAt = 4, ValueRoomAt = 8, RecordSumAt = 12;
		// Slot head fields.
		constexpr uint32 SequenceAt = 0, SlotSumAt = 8, TypeAndLengthAt = 12;
		// Far beyond any real count of writes; a larger number marks a damaged slot, so that the
		// next number never wraps to 0.
		constexpr uint64 MaxSequence = uint64(1) << 62;

		// Copying the bytes avoids the alignment and aliasing rules that a pointer cast would
		// break.
		template <typename T>
		T Read(const uint8* At)
		{
			T Value;
			std::memcpy(&Value, At, sizeof(T));
			return Value;
		}

		template <typename T>
		void Write(uint8* At, T Value)
		{
			std::memcpy(At, &Value, sizeof(T));
		}

		// Slots follow the padded key, so a 5-byte key takes 8 bytes. Offset and ValueRoom must be
		// multiples of 8 to keep the sequence number aligned for its atomic access.
		uint8* SlotAt(uint8* Base, const FRecord& Record, int32 Index)
		{
			return Base + Record.Offset + RecordHeadBytes + Align8(Record.KeyBytes) + uint32(Index) * (SlotHeadBytes + Record.ValueRoom);
		}

		const uint8* SlotAt(const uint8* Base, const FRecord& Record, int32 Index)
		{
			return SlotAt(const_cast<uint8*>(Base), Record, Index);
		}

		uint32 SlotChecksum(uint64 Sequence, uint32 TypeAndLength, const uint8* Data, uint32 Length)
		{
			// One pass over a copy for numbers; texts chain the value on.
			uint8 Buffer[12 + 8];
			std::memcpy(Buffer, &Sequence, 8);
			std::memcpy(Buffer + 8, &TypeAndLength, 4);
			// The choice is by length, not type, so a text of up to 8 bytes also takes the single
			// pass.
			if (Length <= 8)
			{
				if (Length > 0)
				{
					std::memcpy(Buffer + 12, Data, Length);
				}
				return Checksum(Buffer, 12 + Length);
			}
			return Checksum(Data, Length, Checksum(Buffer, 12));
		}

		// The acquire pairs with the release in WriteSlot: whoever sees a new number also sees the
		// bytes stored before it. The const_cast only satisfies atomic_ref; nothing is written.
		uint64 LoadSequence(const uint8* Slot)
		{
			return std::atomic_ref<uint64>(*reinterpret_cast<uint64*>(const_cast<uint8*>(Slot + SequenceAt))).load(std::memory_order_acquire);
		}

		// Reads one slot; false unless its sequence, type, length and checksum all hold.
		bool ReadSlot(const uint8* Slot, uint32 ValueRoom, FSlotValue& Out)
		{
			const uint64 Sequence = LoadSequence(Slot);
			const uint32 TypeAndLength = Read<uint32>(Slot + TypeAndLengthAt);
			const EType Type = EType(TypeAndLength & 0xFFu);
			const uint32 Length = TypeAndLength >> 8;
			// Sequence 0 marks a slot never written, as WriteRecord's zeroing leaves it. Length is
			// bounded here before any data is read.
			if (Sequence == 0 || Sequence > MaxSequence || Type == EType::None || uint8(Type) > uint8(EType::Text) || Length > ValueRoom)
			{
				return false;
			}
			const uint32 Fixed = FixedLength(Type);
			const uint8* Data = Slot + SlotHeadBytes;
			// The length test comes first, so a Bool is known to have its one byte before Data[0]
			// is read.
			if ((Fixed != 0 && Length != Fixed) || (Type == EType::Bool && Data[0] > 1))
			{
				return false;
			}
			if (SlotChecksum(Sequence, TypeAndLength, Data, Length) != Read<uint32>(Slot + SlotSumAt))
			{
				return false;
			}
			// Data points into the mapping, so it is valid only until the file is remapped or the
			// slot is reused.
			Out = FSlotValue{ Sequence, Type, Data, Length };
			return true;
		}

		void WriteSlot(uint8* Slot, uint64 Sequence, EType Type, const uint8* Data, uint32 Length)
		{
			// Type fills the low byte and Length the upper 24 bits: 20 bytes of text give 5120
			// plus the type. Length must stay below 2^24.
			const uint32 TypeAndLength = uint32(Type) | (Length << 8);
			if (Length > 0)
			{
				std::memcpy(Slot + SlotHeadBytes, Data, Length);
			}
			Write<uint32>(Slot + TypeAndLengthAt, TypeAndLength);
			// The sum already covers the new sequence number while the slot still holds the old
			// one, so a reader arriving now finds a mismatch and refuses the slot.
			Write<uint32>(Slot + SlotSumAt, SlotChecksum(Sequence, TypeAndLength, Slot + SlotHeadBytes, Length));
			// The sequence number commits the slot, so it is stored after everything it covers.
			std::atomic_ref<uint64>(*reinterpret_cast<uint64*>(Slot + SequenceAt)).store(Sequence, std::memory_order_release);
		}
	}

	void WriteHeader(uint8* Base)
	{
		std::memset(Base, 0, HeaderBytes);
		Write<uint32>(Base + MagicAt, FileMagic);
		Write<uint16>(Base + VersionAt, FormatVersion);
		Write<uint16>(Base + HeaderSizeAt, uint16(HeaderBytes));
		Write<uint32>(Base + CommittedAt, HeaderBytes);
		// Covers only the 8 bytes before the committed size, which can then change without a new
		// header sum.
		Write<uint32>(Base + HeaderSumAt, Checksum(Base, CommittedAt));
	}

	// The mapped size is tested first so that a short mapping is not read. The committed size is
	// not judged here.
	bool IsHeaderValid(const uint8* Base, uint32 MappedBytes)
	{
		return MappedBytes >= HeaderBytes && Read<uint32>(Base + MagicAt) == FileMagic
			&& Read<uint16>(Base + VersionAt) == FormatVersion && Read<uint16>(Base + HeaderSizeAt) == HeaderBytes
			&& Read<uint32>(Base + HeaderSumAt) == Checksum(Base, CommittedAt);
	}

	uint32 LoadCommitted(const uint8* Base)
	{
		return std::atomic_ref<uint32>(*reinterpret_cast<uint32*>(const_cast<uint8*>(Base + CommittedAt))).load(std::memory_order_acquire);
	}

	// Call this after the record's bytes are written: the release lets a reader that loads the new
	// size see them too.
	void StoreCommitted(uint8* Base, uint32 Committed)
	{
		std::atomic_ref<uint32>(*reinterpret_cast<uint32*>(Base + CommittedAt)).store(Committed, std::memory_order_release);
	}

	uint32 RecordSize(uint32 KeyBytes, uint32 ValueRoom)
	{
		return RecordHeadBytes + Align8(KeyBytes) + SlotCount * (SlotHeadBytes + ValueRoom);
	}

	bool ReadRecord(const uint8* Base, uint32 Offset, uint32 End, FRecord& Out)
	{
		// Offset > End is tested before the subtraction, which is unsigned: offset 40 with end 32
		// would otherwise leave 4294967288 bytes.
		if (Offset % 8 != 0 || Offset < HeaderBytes || Offset > End || End - Offset < RecordHeadBytes)
		{
			return false;
		}
		const uint8* Head = Base + Offset;
		const uint32 KeyBytes = Read<uint16>(Head + KeyBytesAt);
		const uint32 ValueRoom = Read<uint32>(Head + ValueRoomAt);
		if (Read<uint32>(Head + TagAt) != RecordTag || KeyBytes > MaxKeyBytes
			|| ValueRoom % 8 != 0 || ValueRoom > MaxValueBytes || RecordSize(KeyBytes, ValueRoom) > End - Offset)
		{
			return false;
		}
		// Covers the head and the key but not the slots, which later writes change. KeyBytes was
		// bounded above, before serving as a length here.
		const uint32 Crc = Checksum(Head + RecordHeadBytes, KeyBytes, Checksum(Head, RecordSumAt));
		if (Crc != Read<uint32>(Head + RecordSumAt))
		{
			return false;
		}
		Out = FRecord{ Offset, KeyBytes, ValueRoom, RecordSize(KeyBytes, ValueRoom) };
		return true;
	}

	std::string_view RecordKey(const uint8* Base, const FRecord& Record)
	{
		return std::string_view(reinterpret_cast<const char*>(Base + Record.Offset + RecordHeadBytes), Record.KeyBytes);
	}

	bool ReadCurrent(const uint8* Base, const FRecord& Record, FSlotValue& Out, int32* OutSlot)
	{
		// Newest first: an older slot is read only when the newer ones fail their checks (a write
		// that a power cut tore).
		uint64 Sequences[SlotCount];
		int32 Order[SlotCount];
		for (int32 Slot = 0; Slot < SlotCount; ++Slot)
		{
			// Each number is loaded once, so the sort compares fixed values even if a writer
			// changes a slot meanwhile.
			Sequences[Slot] = LoadSequence(SlotAt(Base, Record, Slot));
			Order[Slot] = Slot;
		}
		// Slots numbered 7, 9 and 8 are tried as 9, 8, 7; if 9 fails its checksum, 8 is the
		// current value.
		std::sort(Order, Order + SlotCount, [&Sequences](int32 A, int32 B) { return Sequences[A] > Sequences[B]; });
		for (const int32 Slot : Order)
		{
			if (ReadSlot(SlotAt(Base, Record, Slot), Record.ValueRoom, Out))
			{
				if (OutSlot != nullptr)
				{
					*OutSlot = Slot;
				}
				return true;
			}
		}
		// Out and OutSlot are untouched on failure; WriteValue relies on this to keep CurrentSlot
		// at -1.
		return false;
	}

	void WriteValue(uint8* Base, const FRecord& Record, int32 DurableSlot, EType Type, const uint8* Data, uint32 Length)
	{
		// Neither the current slot (the value a killed writer must leave) nor the durable one
		// (the value a power cut must leave) is touched; of the others, the oldest is reused.
		FSlotValue Current;
		int32 CurrentSlot = -1;
		const uint64 Sequence = ReadCurrent(Base, Record, Current, &CurrentSlot) ? Current.Sequence + 1 : 1;
		int32 Target = -1;
		for (int32 Slot = 0; Slot < SlotCount; ++Slot)
		{
			// With numbers 7, 9 and 8 in slots 0 to 2 and slot 2 durable, slot 1 is current, so
			// slot 0 is rewritten as number 10. Two slots can be excluded, so SlotCount must be at
			// least three.
			if (Slot != CurrentSlot && Slot != DurableSlot
				&& (Target < 0 || LoadSequence(SlotAt(Base, Record, Slot)) < LoadSequence(SlotAt(Base, Record, Target))))
			{
				Target = Slot;
			}
		}
		// Length must not exceed Record.ValueRoom; WriteSlot copies without checking it.
		WriteSlot(SlotAt(Base, Record, Target), Sequence, Type, Data, Length);
	}

	FRecord WriteRecord(uint8* Base, uint32 Offset, std::string_view Key, uint32 ValueRoom,
		EType Type, const uint8* Data, uint32 Length, uint64 Sequence)
	{
		const FRecord Record{ Offset, uint32(Key.size()), ValueRoom, RecordSize(uint32(Key.size()), ValueRoom) };
		uint8* Head = Base + Offset;
		// Gives the unused slots sequence 0, so they read as never written and are the first to be
		// reused.
		std::memset(Head, 0, Record.Size);
		Write<uint32>(Head + TagAt, RecordTag);
		Write<uint16>(Head + KeyBytesAt, uint16(Key.size()));
		Write<uint32>(Head + ValueRoomAt, ValueRoom);
		if (!Key.empty())
		{
			std::memcpy(Head + RecordHeadBytes, Key.data(), Key.size());
		}
		Write<uint32>(Head + RecordSumAt, Checksum(Head + RecordHeadBytes, Key.size(), Checksum(Head, RecordSumAt)));
		// Sequence must not be 0, or ReadSlot would refuse this first value.
		WriteSlot(SlotAt(Base, Record, 0), Sequence, Type, Data, Length);
		return Record;
	}

	// A result of 0 means no fixed length, which ReadSlot takes as leave to accept any length that
	// fits the slot.
	uint32 FixedLength(EType Type)
	{
		switch (Type)
		{
		case EType::Bool: return 1;
		case EType::Int32: case EType::UInt32: case EType::Float: return 4;
		case EType::Int64: case EType::UInt64: case EType::Double: case EType::DateTime: return 8;
		default: return 0;
		}
	}
}
