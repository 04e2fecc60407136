/*
 * Computes the CRC-32C checksum of a byte range, with the processor's own instruction where it has
 * one and with tables otherwise; both give the same result. Passing the result for one block as
 * the Seed of the next gives the checksum of the two joined, and a Length of 0 returns Seed
 * unchanged.
 */
#include "Crc32c.h"

#include <array>
#include <cstring>

namespace
{
	// CRC-32C (Castagnoli), eight table lookups per eight bytes.
	constexpr std::array<std::array<uint32, 256>, 8> MakeTables()
	{
		std::array<std::array<uint32, 256>, 8> Tables{};
		for (uint32 I = 0; I < 256; ++I)
		{
			uint32 Crc = I;
			for (int32 Bit = 0; Bit < 8; ++Bit)
			{
				Crc = (Crc & 1u) ? (Crc >> 1) ^ 0x82F63B78u : Crc >> 1;
			}
			Tables[0][I] = Crc;
		}
		for (uint32 I = 0; I < 256; ++I)
		{
			for (size_t T = 1; T < 8; ++T)
			{
				Tables[T][I] = (Tables[T - 1][I] >> 8) ^ Tables[0][Tables[T - 1][I] & 0xFFu];
			}
		}
		return Tables;
	}
	constexpr auto CrcTables = MakeTables();

	uint64 Word64(const uint8* Bytes)
	{
		uint64 Word;
		std::memcpy(&Word, Bytes, 8);
		return Word;
	}

#if defined(__x86_64__)
	// The same CRC-32C with the SSE 4.2 instruction, where the processor has it.
	bool HasHardwareCrc()
	{
		__builtin_cpu_init();
		return __builtin_cpu_supports("sse4.2");
	}

	__attribute__((target("sse4.2"))) uint32 HardwareCrc(const uint8* Bytes, size_t Length, uint32 Crc)
	{
		uint64 Wide = Crc;
		for (; Length >= 8; Bytes += 8, Length -= 8)
		{
			Wide = __builtin_ia32_crc32di(Wide, Word64(Bytes));
		}
		Crc = uint32(Wide);
		for (; Length > 0; ++Bytes, --Length)
		{
			Crc = __builtin_ia32_crc32qi(Crc, *Bytes);
		}
		return Crc;
	}

	// Reads as false until this initializer has run, so a Compute call from an earlier static
	// initializer uses the tables.
	const bool bHardwareCrc = HasHardwareCrc();
#endif
}

uint32 FCrc32c::Compute(const void* Data, size_t Length, uint32 Seed)
{
	const uint8* Bytes = static_cast<const uint8*>(Data);
#if defined(__x86_64__)
	if (bHardwareCrc)
	{
		return ~HardwareCrc(Bytes, Length, ~Seed);
	}
#endif
	uint32 Crc = ~Seed;
	while (Length >= 8)
	{
		// The lowest byte must be the first in memory, which holds on little-endian machines.
		// Seven bytes follow it, hence table 7.
		const uint64 Word = Word64(Bytes) ^ Crc;
		Crc = CrcTables[7][Word & 0xFF] ^ CrcTables[6][(Word >> 8) & 0xFF] ^ CrcTables[5][(Word >> 16) & 0xFF]
			^ CrcTables[4][(Word >> 24) & 0xFF] ^ CrcTables[3][(Word >> 32) & 0xFF] ^ CrcTables[2][(Word >> 40) & 0xFF]
			^ CrcTables[1][(Word >> 48) & 0xFF] ^ CrcTables[0][Word >> 56];
		Bytes += 8;
		Length -= 8;
	}
	while (Length-- > 0)
	{
		Crc = (Crc >> 8) ^ CrcTables[0][(Crc ^ *Bytes++) & 0xFF];
	}
	return ~Crc;
}
