// Reading a whole text as a decimal integer, as the command line, the configuration and the
// console variables read their integer values. Internal to the host core library.
//
// Threads: a pure function; any thread.
#pragma once

#include "HostString.h"

// True when all of Text is a decimal int32 (an optional '-' and digits, nothing around them, in
// range); then sets Value. Leaves Value as it was otherwise.
bool ParseInt32(const FString& Text, int32& Value);
