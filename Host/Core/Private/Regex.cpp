// GCC 12 reports -Wmaybe-uninitialized inside the standard library's regex compiler when building
// with sanitizers; a known false positive in std::function moves that this file cannot avoid.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "Regex.h"

#include "Logging.h"

#include <regex>
#include <string>
#include <vector>

HOST_DEFINE_LOG_CATEGORY_STATIC(LogRegex, Log, VeryVerbose)

struct FRegexPattern::FData
{
	std::wregex Regex;
	// Set only once the pattern has compiled; until then FindNext reports no match.
	bool bValid = false;
};

namespace
{
	// Code points of UTF-16 text, one wchar_t each (an unpaired surrogate stays as its own unit).
	// Offsets, when given, receives the UTF-16 index of every code point and then the length.
	std::wstring ToCodePoints(std::u16string_view Units, std::vector<int32>* Offsets)
	{
		std::wstring Result;
		Result.reserve(Units.size());
		for (size_t Index = 0; Index < Units.size(); ++Index)
		{
			if (Offsets)
			{
				Offsets->push_back(int32(Index));
			}
			const char16_t Unit = Units[Index];
			const bool bPair = Unit >= 0xD800 && Unit <= 0xDBFF && Index + 1 < Units.size()
				&& Units[Index + 1] >= 0xDC00 && Units[Index + 1] <= 0xDFFF;
			if (bPair)
			{
				// For example D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
				Result.push_back(wchar_t(0x10000 + ((char32_t(Unit) - 0xD800) << 10) + (char32_t(Units[Index + 1]) - 0xDC00)));
				// Skips the low surrogate. Offsets holds only the index of the high one, so a
				// match cannot begin or end inside a pair.
				++Index;
			}
			else
			{
				Result.push_back(wchar_t(Unit));
			}
		}
		if (Offsets)
		{
			// A match that reaches the end of the text looks up one past the last code point. For
			// "a", a surrogate pair and "b" the offsets are 0, 1, 3, 4.
			Offsets->push_back(int32(Units.size()));
		}
		return Result;
	}
}

FRegexPattern::FRegexPattern(const FString& Source, ERegexPatternFlags Flags)
{
	auto Compiled = std::make_shared<FData>();
	auto Syntax = std::regex_constants::ECMAScript;
	if (uint32(Flags) & uint32(ERegexPatternFlags::CaseInsensitive))
	{
		Syntax |= std::regex_constants::icase;
	}
	try
	{
		// Converted like the input, so a character outside the basic plane counts as one in the
		// pattern too, for instance inside a bracket set.
		Compiled->Regex.assign(ToCodePoints(Source.View(), nullptr), Syntax);
		Compiled->bValid = true;
	}
	catch (const std::regex_error& Error)
	{
		HOST_LOG(LogRegex, Warning, TEXT("Invalid regular expression '%s': %s"), *Source, Error.what());
	}
	// Set for an invalid pattern as well, since IsValid and FindNext dereference it without a
	// check.
	Data = std::move(Compiled);
}

FRegexPattern::~FRegexPattern() = default;
FRegexPattern::FRegexPattern(const FRegexPattern&) = default;
FRegexPattern& FRegexPattern::operator=(const FRegexPattern&) = default;

bool FRegexPattern::IsValid() const
{
	return Data->bValid;
}

// Current points into Text and into the pattern's Regex, so Text must not change once the search
// has begun, and the shared Pattern keeps the regex alive even if the FRegexPattern is destroyed
// first.
struct FRegexMatcher::FState
{
	std::shared_ptr<const FRegexPattern::FData> Pattern;
	FString Input;
	std::wstring Text;
	std::vector<int32> Offsets;
	std::wsregex_iterator Current;
	bool bStarted = false;

	// A default-constructed iterator is the end marker.
	bool HasMatch() const { return bStarted && Current != std::wsregex_iterator(); }
	// An optional group that took no part in the match exists but is not matched, and counts as
	// absent.
	bool HasGroup(int32 Index) const { return HasMatch() && Index >= 0 && size_t(Index) < Current->size() && (*Current)[Index].matched; }
	// The iterator counts code points; Offsets turns them into UTF-16 indexes into Input.
	int32 Begin(int32 Index) const { return Offsets[size_t(Current->position(Index))]; }
	int32 End(int32 Index) const { return Offsets[size_t(Current->position(Index) + Current->length(Index))]; }
};

FRegexMatcher::FRegexMatcher(const FRegexPattern& Pattern, const FString& Input) : State(std::make_unique<FState>())
{
	State->Pattern = Pattern.Data;
	State->Input = Input;
	State->Text = ToCodePoints(Input.View(), &State->Offsets);
}

FRegexMatcher::~FRegexMatcher() = default;

bool FRegexMatcher::FindNext()
{
	FState& S = *State;
	if (!S.Pattern->bValid)
	{
		return false;
	}
	try
	{
		if (!S.bStarted)
		{
			// Set before the iterator is made, because making it already runs the first search and
			// may throw. Later calls then see an ended search instead of starting over.
			S.bStarted = true;
			S.Current = std::wsregex_iterator(S.Text.cbegin(), S.Text.cend(), S.Pattern->Regex);
		}
		else if (S.Current != std::wsregex_iterator())
		{
			// Reached only while there is a match, as the end iterator must not be advanced;
			// further calls keep returning false.
			++S.Current;
		}
	}
	catch (const std::exception& Error)
	{
		// The standard matcher gives up on inputs too complex for it; that ends the search.
		HOST_LOG(LogRegex, Warning, TEXT("Regular expression search stopped: %s"), Error.what());
		S.Current = std::wsregex_iterator();
	}
	return S.HasMatch();
}

FString FRegexMatcher::GetCaptureGroup(int32 Index) const
{
	if (!State->HasGroup(Index))
	{
		// A group that matched nothing but the empty string gives the same result;
		// GetCaptureGroupBeginning tells them apart by returning INDEX_NONE for an absent group.
		return FString();
	}
	const int32 Begin = State->Begin(Index);
	return State->Input.Mid(Begin, State->End(Index) - Begin);
}

int32 FRegexMatcher::GetMatchBeginning() const
{
	return GetCaptureGroupBeginning(0);
}

int32 FRegexMatcher::GetMatchEnding() const
{
	return GetCaptureGroupEnding(0);
}

int32 FRegexMatcher::GetCaptureGroupBeginning(int32 Index) const
{
	return State->HasGroup(Index) ? State->Begin(Index) : INDEX_NONE;
}

int32 FRegexMatcher::GetCaptureGroupEnding(int32 Index) const
{
	return State->HasGroup(Index) ? State->End(Index) : INDEX_NONE;
}
