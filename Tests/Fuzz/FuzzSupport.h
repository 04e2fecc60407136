// What the fuzz targets share: a scratch directory of their own, a reader that cuts an input into
// fields, the text forms the targets compare, and the way a broken property stops the run.
//
// Threads: every target runs one input at a time on one thread; nothing here locks.
#pragma once

#include "HostCore.h"

#include <cstddef>
#include <string>

namespace FuzzSupport
{
	// Quiets the standard-error log (bad input is logged on purpose and would drown the fuzzer's
	// output) and makes the scratch directory. Called by each target's LLVMFuzzerInitialize.
	void Initialize();
	// A directory made once per process under /tmp and removed when the process exits normally.
	const std::string& ScratchDir();
	// Replaces the file at Path with Size bytes of Data; stops the run when that fails.
	void WriteFile(const std::string& Path, const uint8* Data, size_t Size);

	// The text up to its first NUL with each unpaired surrogate replaced by U+FFFD, as UTF-8: what
	// a JSON writer of host text must give back.
	std::string ExpectedJsonText(std::u16string_view Units);
	// True when Bytes is well-formed UTF-8 (no overlong forms, surrogates or code points past U+10FFFF).
	bool IsValidUtf8(std::string_view Bytes);
	// True when Text has the shape of an event's age, "+HH:MM:SS.mmm".
	bool IsAgeText(const std::string& Text);

	// Reports a broken property and aborts, so that libFuzzer keeps the input as a crash.
	[[noreturn]] void Fail(const char* Format, ...) __attribute__((format(printf, 1, 2)));
}

#define FUZZ_CHECK(Condition, Format, ...) \
	do \
	{ \
		if (!(Condition)) \
		{ \
			FuzzSupport::Fail("%s:%d: %s: " Format, __FILE__, __LINE__, #Condition, ##__VA_ARGS__); \
		} \
	} while (0)

// Reads an input front to back; once the bytes run out every read gives zeros or empty text, so a
// target never has to check for the end.
class FFuzzReader
{
public:
	FFuzzReader(const uint8* InData, size_t InSize) : Data(InData), Size(InSize) {}

	bool AtEnd() const { return Offset >= Size; }
	uint8 Byte();
	uint16 Uint16();
	// A length byte (0-255 units, MaxUnits at most) and then that many little-endian UTF-16 units.
	std::u16string Text16(size_t MaxUnits = 255);

private:
	const uint8* Data;
	size_t Size;
	size_t Offset = 0;
};
