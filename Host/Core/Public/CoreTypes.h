// Fixed-width integer names, the text unit and the literal macro shared by every host library.
// Plain type names: no state, safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>

using int8 = std::int8_t;
using int16 = std::int16_t;
using int32 = std::int32_t;
using int64 = std::int64_t;
using uint8 = std::uint8_t;
using uint16 = std::uint16_t;
using uint32 = std::uint32_t;
using uint64 = std::uint64_t;
using ANSICHAR = char;
using UTF8CHAR = char8_t;

// Text is UTF-16 throughout the host; TEXT("a") is u"a".
using TCHAR = char16_t;
#define HOST_TEXT_PASTE(x) u##x
#define TEXT(x) HOST_TEXT_PASTE(x)

constexpr int32 INDEX_NONE = -1;

namespace ESearchCase
{
	enum Type
	{
		CaseSensitive,
		IgnoreCase,
	};
}

namespace ESearchDir
{
	enum Type
	{
		FromStart,
		FromEnd,
	};
}
