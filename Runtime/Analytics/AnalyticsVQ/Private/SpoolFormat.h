// The bytes of a delivery spool file, apart from any file: a 4096-byte header, then the payload as
// the event cache builds it. While a payload is built, each event's 13-character age field holds
// the event's UTC time (base-32 ticks) instead of an age, so a reader can compute real ages when it
// sends the payload, however late that is.
//
// Header (little-endian): magic "VQSPOOL1", the length of the identity block, the creation time,
// a checksum over those and the identity block; the committed length of a payload being built
// (stored last, after the bytes it covers); the finish block (state, length, event count, payload
// checksum, Idempotency-Key, and a checksum over the block); the count of sends started; the
// identity block (six UTF-8 texts, each after its 16-bit length).
//
// Threads: pure functions on caller-owned memory; any thread.
#pragma once

#include "DeliveryTypes.h"

#include <atomic>
#include <bit>
#include <cstring>

namespace SpoolFormat
{
	constexpr int32 HeaderBytes = 4096;
	// Files beyond this are not read (a payload is about 100 KB; a lone huge event may pass it).
	constexpr int64 MaxPayloadBytes = 64ll << 20;
	constexpr int32 AgeBytes = 13;

	enum class EState : uint32 { Building = 1, Finished = 2 };

	// Writes the header of a file being built (nothing committed). False when the identities do
	// not fit into the header.
	bool WriteHeader(uint8* Header, const FDeliveryParams& Params, int64 CreatedTicks);
	// Replaces the identities of a header that WriteHeader made (kept when the new ones do not fit).
	void RewriteParams(uint8* Header, const FDeliveryParams& Params);
	// The committed length of a payload being built: an atomic store after the bytes it covers.
	inline void CommitLength(uint8* Header, uint32 Length)
	{
		std::atomic_ref<uint32>(*reinterpret_cast<uint32*>(Header + 32)).store(Length, std::memory_order_release);
	}
	// Makes a finished header one being built again (an atomic store), for a file used again.
	void UndoFinish(uint8* Header);
	// Fills the finish block of Header for Payload (Length bytes, ages still as times).
	void WriteFinish(uint8* Header, const FGuid& Key, const uint8* Payload, uint32 Length, uint32 NumEvents);
	// Offset and size of the count of sends started, which a sender updates in place.
	constexpr int32 AttemptsOffset = 76;

	// Writes Ticks as 13 base-32 digits (0-9 A-V, a negative time as 0); reads them back (false
	// for any other text). Writing is done for every event cached, so it takes no loop: digits
	// 0-7 (bits 25 up) and 5-12 (the low 40 bits) are made in the two lanes of a vector, each
	// lane's bits spread to one digit per byte in three halving steps and turned into text at
	// once, then stored as two overlapping words (the three shared digits are equal in both).
	inline void EncodeTime(int64 Ticks, uint8* Out)
	{
		using FLanes = uint64 __attribute__((vector_size(16)));
		static_assert(std::endian::native == std::endian::little);
		const uint64 Value = uint64(Ticks < 0 ? 0 : Ticks);
		FLanes Lanes = { Value >> 25, Value };
		Lanes = (Lanes & 0xFFFFF) << 32 | (Lanes >> 20 & 0xFFFFF);
		Lanes = (Lanes & 0x000003FF000003FFull) << 16 | (Lanes >> 10 & 0x000003FF000003FFull);
		Lanes = (Lanes & 0x001F001F001F001Full) << 8 | (Lanes >> 5 & 0x001F001F001F001Full);
		// A digit of 10 or more carries into its byte's top bit when 0x76 is added: it is a
		// letter, 7 past where a digit's text would be.
		const FLanes Letters = (Lanes + 0x7676767676767676ull) >> 7 & 0x0101010101010101ull;
		const FLanes Text = Lanes + 0x3030303030303030ull + (Letters << 3) - Letters;
		const uint64 High = Text[0];
		const uint64 Low = Text[1];
		std::memcpy(Out, &High, 8);
		std::memcpy(Out + 5, &Low, 8);
	}
	bool DecodeTime(const uint8* In, int64& OutTicks);

	struct FParsedFile
	{
		FDeliveryParams Params;
		int64 CreatedTicks = 0;
		EState State = EState::Building;
		FGuid Key;
		uint32 Attempts = 0;
		// The payload ready to send: ages computed from the events' times as of the Now given.
		TArray<uint8> Payload;
		int32 NumEvents = 0;
		// Bytes of the file's own payload text that hold whole events (then "]}"), for finishing a
		// recovered file in place.
		uint32 GoodLength = 0;
		// Set when Parse fails only because a sound file never got an event (a file made ready
		// for a payload that never started): nothing was lost, it may simply go.
		bool bEmpty = false;
	};

	// Reads Size bytes of a whole file. A finished file must pass every check; of a file being
	// built, every whole event before its committed length is kept. False, with the problem, for a
	// damaged or foreign file or one without events.
	bool Parse(const uint8* Data, int64 Size, FDateTime Now, FParsedFile& Out, FString& OutProblem);
	// Reads only the header's identities, time and event count (for bounds and listings).
	bool ParseHeader(const uint8* Data, int64 Size, FParsedFile& Out, FString& OutProblem);
	// Of the header of a finished file (one that ParseHeader read as Finished): the length of its
	// payload, and whether Length bytes at Payload are the payload its checksum vouches for.
	uint32 FinishedLength(const uint8* Header);
	bool MatchesFinishedChecksum(const uint8* Header, const uint8* Payload, uint32 Length);
}
