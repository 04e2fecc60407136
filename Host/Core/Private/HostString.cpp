/*
 * Compares, searches, slices, joins and converts UTF-16 texts. Searches and the prefix and suffix
 * tests share MatchesAt, whose callers check the bounds first, while equality and ordering go
 * through HostChar::Compare. Slices, replacements and case mappings build a new text; PathAppend
 * and AppendLatin1 change the present one. Lengths and positions count UTF-16 units, so a slice
 * can part a surrogate pair.
 */
#include "HostString.h"

#include "HostUtfWrite.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>

int32 HostChar::Strlen(const TCHAR* Text)
{
	// A null pointer counts as an empty text.
	if (!Text)
	{
		return 0;
	}
	// Four units a round, each read only when the ones before it were not the NUL: a text's
	// bytes end at its NUL, and nothing past it may be touched.
	const TCHAR* End = Text;
	for (;; End += 4)
	{
		if (!End[0])
		{
			return int32(End - Text);
		}
		if (!End[1])
		{
			return int32(End + 1 - Text);
		}
		if (!End[2])
		{
			return int32(End + 2 - Text);
		}
		if (!End[3])
		{
			return int32(End + 3 - Text);
		}
	}
}

// The first differing unit decides, by its numeric value; if there is none, the shorter text comes
// first, as "ab" before "abc". Ignoring case changes the order as well as equality: '_' (0x5F)
// comes after 'A' (0x41), but before it once 'A' is folded to 'a' (0x61).
int32 HostChar::Compare(std::u16string_view A, std::u16string_view B, ESearchCase::Type Case)
{
	const size_t Count = std::min(A.size(), B.size());
	for (size_t Index = 0; Index < Count; ++Index)
	{
		TCHAR CA = A[Index];
		TCHAR CB = B[Index];
		if (Case == ESearchCase::IgnoreCase)
		{
			CA = ToLower(CA);
			CB = ToLower(CB);
		}
		if (CA != CB)
		{
			return CA < CB ? -1 : 1;
		}
	}
	if (A.size() == B.size())
	{
		return 0;
	}
	return A.size() < B.size() ? -1 : 1;
}

namespace
{
	bool UnitsEqual(TCHAR A, TCHAR B, ESearchCase::Type Case)
	{
		return Case == ESearchCase::CaseSensitive ? A == B : HostChar::ToLower(A) == HostChar::ToLower(B);
	}

	// Pos + Sub.size() must not exceed Text.size(); nothing is checked here. An empty Sub matches
	// at once.
	bool MatchesAt(std::u16string_view Text, size_t Pos, std::u16string_view Sub, ESearchCase::Type Case)
	{
		for (size_t Index = 0; Index < Sub.size(); ++Index)
		{
			if (!UnitsEqual(Text[Pos + Index], Sub[Index], Case))
			{
				return false;
			}
		}
		return true;
	}
}

bool FString::Equals(const FString& Other, ESearchCase::Type Case) const
{
	// Texts of different length are told apart without reading a unit. This holds when ignoring
	// case too, since folding maps one unit to one unit.
	return Len() == Other.Len() && HostChar::Compare(View(), Other.View(), Case) == 0;
}

int32 FString::Compare(const FString& Other, ESearchCase::Type Case) const
{
	return HostChar::Compare(View(), Other.View(), Case);
}

int32 FString::Find(const FString& Sub, ESearchCase::Type Case, ESearchDir::Type Dir, int32 StartPosition) const
{
	const std::u16string_view Text = View();
	const std::u16string_view Needle = Sub.View();
	// Without this test the unsigned subtraction for LastStart would wrap around.
	if (Needle.size() > Text.size())
	{
		return INDEX_NONE;
	}
	const int64 LastStart = int64(Text.size() - Needle.size());
	if (Dir == ESearchDir::FromStart)
	{
		// A negative start means the beginning. One past LastStart finds nothing, as the loop does
		// not run, and an empty needle is found at the start itself.
		const int64 First = StartPosition < 0 ? 0 : StartPosition;
		for (int64 Pos = First; Pos <= LastStart; ++Pos)
		{
			if (MatchesAt(Text, size_t(Pos), Needle, Case))
			{
				return int32(Pos);
			}
		}
		return INDEX_NONE;
	}
	// Going backwards, StartPosition is where a match must end at the latest. Looking for "ab" in
	// "abab" from 3 starts at min(2, 3 - 2) = 1 and finds 0; from 4 it finds 2. A StartPosition
	// smaller than the needle's length makes Pos negative, so nothing is found.
	int64 Pos = StartPosition < 0 ? LastStart : std::min<int64>(LastStart, int64(StartPosition) - int64(Needle.size()));
	for (; Pos >= 0; --Pos)
	{
		if (MatchesAt(Text, size_t(Pos), Needle, Case))
		{
			return int32(Pos);
		}
	}
	return INDEX_NONE;
}

bool FString::StartsWith(const FString& Prefix, ESearchCase::Type Case) const
{
	return Prefix.Len() <= Len() && MatchesAt(View(), 0, Prefix.View(), Case);
}

bool FString::EndsWith(const FString& Suffix, ESearchCase::Type Case) const
{
	return Suffix.Len() <= Len() && MatchesAt(View(), size_t(Len() - Suffix.Len()), Suffix.View(), Case);
}

FString FString::Replace(const FString& From, const FString& To, ESearchCase::Type Case) const
{
	// An empty From would be found at Pos again and again without moving it on, and the loop would
	// not end.
	if (From.IsEmpty())
	{
		return *this;
	}
	FString Result;
	Result.Reserve(Len());
	int32 Pos = 0;
	for (;;)
	{
		const int32 Hit = Find(From, Case, ESearchDir::FromStart, Pos);
		if (Hit == INDEX_NONE)
		{
			Result.Append(**this + Pos, Len() - Pos);
			return Result;
		}
		Result.Append(**this + Pos, Hit - Pos);
		Result += To;
		// The search goes on behind the match in the source text, so what To put in is not
		// searched: replacing "aa" by "b" in "aaa" gives "ba".
		Pos = Hit + From.Len();
	}
}

FString FString::Left(int32 Count) const
{
	return FString(**this, std::clamp(Count, 0, Len()));
}

FString FString::Mid(int32 Start, int32 Count) const
{
	const int32 First = std::clamp(Start, 0, Len());
	// The sum is made in 64 bits, so a Count of the largest int32 can mean "to the end" without
	// overflowing. In a text of five units, Start 3 and Count 10 give units 3 and 4. A negative
	// Count gives an empty text.
	const int64 Last = std::clamp<int64>(int64(First) + std::max(Count, 0), First, Len());
	return FString(**this + First, int32(Last - First));
}

FString FString::Right(int32 Count) const
{
	// Clamped first, so the start computed from it stays within the text.
	const int32 Take = std::clamp(Count, 0, Len());
	return FString(**this + (Len() - Take), Take);
}

FString FString::ToLower() const
{
	return MapUnits(HostChar::ToLower);
}

FString FString::ToUpper() const
{
	return MapUnits(HostChar::ToUpper);
}

FString FString::MapUnits(TCHAR (*Map)(TCHAR)) const
{
	// The mapping runs over a copy, unit for unit: the length stays the same and this text is
	// unchanged.
	FString Result(*this);
	TCHAR* Units = Result.Data.Data();
	for (int32 Index = 0; Index < Result.Len(); ++Index)
	{
		Units[Index] = Map(Units[Index]);
	}
	return Result;
}

FString FString::TrimStartAndEnd() const
{
	auto IsSpace = [](TCHAR C) { return C == u' ' || C == u'\t' || C == u'\r' || C == u'\n'; };
	const TCHAR* Units = **this;
	int32 First = 0;
	int32 Last = Len();
	while (First < Last && IsSpace(Units[First]))
	{
		++First;
	}
	// Stopping at First leaves an empty range, not a negative one, for a text of nothing but
	// spaces.
	while (Last > First && IsSpace(Units[Last - 1]))
	{
		--Last;
	}
	return FString(Units + First, Last - First);
}

// Puts one slash at the joint: "a" and "b", "a/" and "b", or "a/" and "/b" all give "a/b". An
// empty text gets no slash added and keeps the one Text begins with.
void FString::PathAppend(const TCHAR* Text, int32 Count)
{
	if (Count <= 0)
	{
		return;
	}
	const bool bEndsInSlash = !IsEmpty() && (*this)[Len() - 1] == u'/';
	if (!IsEmpty() && !bEndsInSlash && Text[0] != u'/')
	{
		Data.AppendChar(u'/');
	}
	if (bEndsInSlash && Text[0] == u'/')
	{
		++Text;
		--Count;
	}
	Data.Append(Text, Count);
}

void FString::AppendLatin1(const ANSICHAR* Text, int32 Count)
{
	if (Count <= 0)
	{
		return;
	}
	TCHAR* Units = Data.AppendUninitialized(Count);
	for (int32 Index = 0; Index < Count; ++Index)
	{
		// Through unsigned char, since a signed char would extend its sign: 0xE9 must become
		// 0x00E9, not 0xFFE9.
		Units[Index] = TCHAR(static_cast<unsigned char>(Text[Index]));
	}
}

FString FString::FromInt(int64 Value)
{
	// The longest value, -9223372036854775808, takes 20 characters. to_chars writes no NUL, so the
	// length comes from End.
	char Digits[24];
	const char* End = std::to_chars(Digits, Digits + sizeof(Digits), Value).ptr;
	FString Result;
	Result.AppendLatin1(Digits, int32(End - Digits));
	return Result;
}

FString FString::FromUTF8(const ANSICHAR* Text, int32 Length)
{
	FString Result;
	if (!Text)
	{
		return Result;
	}
	// A negative Length means that Text ends at its NUL.
	const size_t Count = Length < 0 ? std::char_traits<char>::length(Text) : size_t(Length);
	// Every byte gives one unit at most (four bytes give two), so the room is reserved once.
	Result.Reserve(int32(Count));
	// The units are written straight into the reserved room, and the length is set afterwards from
	// the number written.
	Result.Data.SetLen(int32(HostUtf::WriteUtf16(std::string_view(Text, Count), Result.Data.Data())));
	return Result;
}

std::string FString::ToUTF8() const
{
	std::string Result;
	HostUtf::AppendUtf8(View(), Result);
	return Result;
}

bool FString::ToBool() const
{
	const FString Trimmed = TrimStartAndEnd();
	if (Trimmed == TEXT("true") || Trimmed == TEXT("yes") || Trimmed == TEXT("on"))
	{
		return true;
	}
	const std::string Narrow = Trimmed.ToUTF8();
	if (Narrow.empty())
	{
		return false;
	}
	char* End = nullptr;
	// strtod reads as much of the front as forms a number: "2x" counts as 2 and is true, "0.0" is
	// false, and "abc" is false because End has not moved.
	const double Number = std::strtod(Narrow.c_str(), &End);
	return End != Narrow.c_str() && Number != 0.0;
}

uint32 GetTypeHash(const FString& Text)
{
	// FNV-1a over lower-cased units, so that texts equal without regard to case hash alike.
	uint32 Hash = 2166136261u;
	for (const TCHAR C : Text.View())
	{
		const TCHAR Lower = HostChar::ToLower(C);
		// Both bytes of the unit go in, low one first; the product wraps modulo 2^32, as FNV-1a
		// expects.
		Hash = (Hash ^ uint32(Lower & 0xFF)) * 16777619u;
		Hash = (Hash ^ uint32(Lower >> 8)) * 16777619u;
	}
	return Hash;
}
