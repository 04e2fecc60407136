// The process command line and the parsers that read switches and values from any text.
// Switches are written -NAME, values -NAME=value or -NAME="value with spaces".
//
// Threads: FCommandLine::Set and Get may be called on any thread; a pointer from Get stays valid
// for the life of the process (earlier command lines are kept, not freed). FParse is pure.
#pragma once

#include "HostString.h"

struct HOSTCORE_API FCommandLine
{
	// Replaces the command line (the text after the program name); null means empty. Returns true.
	static bool Set(const TCHAR* NewCommandLine);
	// The current command line, never null.
	static const TCHAR* Get();
};

struct HOSTCORE_API FParse
{
	// True when Stream holds the switch -Param as a whole word (ignoring case): "-Log" is found in
	// "-game -LOG" but not in "-LogFile" or "-Log=1". Text inside double quotes is part of its
	// word, so "-Note=\"a -Log\"" holds no -Log switch.
	static bool Param(const TCHAR* Stream, const TCHAR* Param);

	// Finds Match (ignoring case, e.g. TEXT("USERID=")) where it does not continue a longer word,
	// and reads the value after it into Value; returns whether Match was found (Value is left
	// untouched when not). A value starting with '"' runs to the next '"', quotes removed.
	// Otherwise it ends at whitespace and, when bShouldStopOnSeparator, also at ',' or ')'.
	static bool Value(const TCHAR* Stream, const TCHAR* Match, FString& Value, bool bShouldStopOnSeparator = true);

	// Reads an integer value after Match (stopping at separators); false when Match is absent
	// or its value is not a decimal integer that fits in int32 (Value untouched).
	static bool Value(const TCHAR* Stream, const TCHAR* Match, int32& Value);
};
