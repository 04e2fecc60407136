// CRC-32C (Castagnoli), the checksum that the host's file formats use to tell damaged or forged
// bytes from good ones: the processor's instruction where it has one, else tables.
//
// Threads: pure functions; any thread, no locks, no blocking.
#pragma once

#include "CoreTypes.h"
#include "HostCoreApi.h"

#include <cstddef>

struct HOSTCORE_API FCrc32c
{
	// The CRC-32C of Length bytes at Data. Seed is the result for the bytes before them, so a
	// checksum may be computed in pieces: Compute(B, n, Compute(A, m)) equals that of A then B.
	static uint32 Compute(const void* Data, size_t Length, uint32 Seed = 0);
};
