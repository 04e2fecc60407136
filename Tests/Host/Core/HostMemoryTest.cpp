/*
 * Exercises the allocator's alignment rules, its reallocation and its refusal of impossible sizes.
 * Blocks are written to as well as checked for address, so a block that is too small can show up
 * under a memory checker.
 */
#include "HostCore.h"

#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>

TEST(HostMemoryTest, AlignmentAndZeroSizes)
{
	// Alignment 0 gives 16, and one that is not a power of two is rounded up: 24 becomes 32.
	struct { size_t Size; uint32 Alignment; uintptr_t Expected; } Cases[] = {
		{ 0, 0, 16 }, { 1, 0, 16 }, { 100, 8, 8 }, { 100, 64, 64 }, { 3, 4096, 4096 }, { 10, 24, 32 },
	};
	for (const auto& Case : Cases)
	{
		void* Block = FMemory::Malloc(Case.Size, Case.Alignment);
		ASSERT_NE(Block, nullptr);
		EXPECT_EQ(reinterpret_cast<uintptr_t>(Block) % Case.Expected, 0u) << Case.Size << "/" << Case.Alignment;
		std::memset(Block, 0xAB, Case.Size == 0 ? 1 : Case.Size);
		FMemory::Free(Block);
	}
	FMemory::Free(nullptr);
}

TEST(HostMemoryTest, ReallocKeepsTheContents)
{
	char* Block = static_cast<char*>(FMemory::Realloc(nullptr, 4));
	std::memcpy(Block, "abcd", 4);
	Block = static_cast<char*>(FMemory::Realloc(Block, 1000, 128));
	EXPECT_EQ(reinterpret_cast<uintptr_t>(Block) % 128, 0u);
	EXPECT_EQ(std::memcmp(Block, "abcd", 4), 0);
	Block = static_cast<char*>(FMemory::Realloc(Block, 2));
	EXPECT_EQ(std::memcmp(Block, "ab", 2), 0);
	// Size zero frees the block and returns null, so nothing is left to free.
	EXPECT_EQ(FMemory::Realloc(Block, 0), nullptr);
}

TEST(HostMemoryTest, ASizeTooLargeToRepresentIsFatalNotATinyBlock)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_DEATH(FMemory::Malloc(SIZE_MAX), "out of memory|exceeds maximum supported size");
	// Adding 64 bytes for alignment to this size would wrap round to 43, a request that could
	// succeed.
	EXPECT_DEATH(FMemory::Malloc(SIZE_MAX - 20, 64), "out of memory|exceeds maximum supported size");
}
