// UTF-8 to UTF-16 decoding into a caller's buffer, for FString and HostUtf::AppendUtf16 alike.
//
// Threads: a pure function.
#pragma once

#include "CoreTypes.h"

#include <string_view>

namespace HostUtf
{
	// Writes the UTF-16 form of Bytes to Out (room for Bytes.size() units: no byte gives more than
	// one unit) with malformed sequences as U+FFFD; returns the number of units written.
	size_t WriteUtf16(std::string_view Bytes, TCHAR* Out);
}
