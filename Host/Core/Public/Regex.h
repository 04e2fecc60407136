// Regular expressions (ECMAScript grammar) over host text. The pattern and the input are matched
// code point by code point, so '.' and character classes see whole characters, and every position
// reported is an index of UTF-16 units in the input. A pattern that does not compile is logged once
// and matches nothing; nothing here throws.
//
// Threads: a pattern is immutable once made and may be shared by matchers on any thread; a matcher
// belongs to one thread at a time.
#pragma once

#include "HostString.h"

#include <memory>

enum class ERegexPatternFlags : uint32
{
	None = 0,
	CaseInsensitive = 1,
};

class HOSTCORE_API FRegexPattern
{
public:
	// Compiles Source; check IsValid() for the outcome.
	explicit FRegexPattern(const FString& Source, ERegexPatternFlags Flags = ERegexPatternFlags::None);
	~FRegexPattern();
	FRegexPattern(const FRegexPattern&);
	FRegexPattern& operator=(const FRegexPattern&);

	bool IsValid() const;

private:
	friend class FRegexMatcher;
	struct FData;
	std::shared_ptr<const FData> Data;
};

class HOSTCORE_API FRegexMatcher
{
public:
	// A matcher of Pattern over a copy of Input; no match is current until FindNext.
	FRegexMatcher(const FRegexPattern& Pattern, const FString& Input);
	~FRegexMatcher();
	FRegexMatcher(const FRegexMatcher&) = delete;
	FRegexMatcher& operator=(const FRegexMatcher&) = delete;

	// Moves to the next match after the current one; false (and no current match) when none is left.
	bool FindNext();
	// The text of capture group Index (0: the whole match) of the current match; empty when the
	// group did not take part, does not exist, or no match is current.
	FString GetCaptureGroup(int32 Index) const;
	// Beginning and end (one past) of the current match or of a group; INDEX_NONE when absent.
	int32 GetMatchBeginning() const;
	int32 GetMatchEnding() const;
	int32 GetCaptureGroupBeginning(int32 Index) const;
	int32 GetCaptureGroupEnding(int32 Index) const;

private:
	struct FState;
	std::unique_ptr<FState> State;
};
