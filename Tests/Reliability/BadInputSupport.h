// Texts for the bad-input tables: hostile UTF-16 (control characters, CR/LF, NUL, unpaired
// surrogates) and the UTF-8 that each must arrive as, computed here independently of the code
// under test.
//
// Threads: pure functions; safe on any thread.
#pragma once

#include "HostCore.h"

#include <string>
#include <string_view>
#include <vector>

// Text of exactly these UTF-16 units (NULs included).
inline FString Units(std::u16string_view Text)
{
	return FString(Text);
}

// The UTF-8 of Text with every unpaired surrogate as U+FFFD; with bCutAtNul, only the units
// before the first NUL.
std::string ExpectedUtf8(const FString& Text, bool bCutAtNul);

// True when Text holds a surrogate that is not half of a high-low pair.
bool HasUnpairedSurrogate(const FString& Text);

// A hostile text and what it is, for failure messages.
struct FHostileText
{
	const char* What;
	FString Text;
};

// Texts that every name, value and parameter a host passes must survive. None is empty or cut to
// nothing at its first NUL.
const std::vector<FHostileText>& HostileTexts();

// Text of Count copies of Unit (or of the pair Unit, Second when Second is not 0).
FString Repeated(TCHAR Unit, int32 Count, TCHAR Second = 0);
