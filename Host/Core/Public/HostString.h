// FString: UTF-16 text owned by value. Equality, ordering helpers and hashing ignore case (ASCII
// and Latin-1 letters), as identities, keys and names do everywhere in the host; CaseSensitive
// variants exist where a caller needs them. Conversion to and from UTF-8 never fails: unpaired
// surrogates and malformed UTF-8 become U+FFFD.
//
// Threads: a value type; distinct objects may be used on distinct threads freely.
#pragma once

#include "CoreTypes.h"
#include "HostCoreApi.h"
#include "HostStringStorage.h"

#include <string>
#include <string_view>

namespace HostChar
{
	// Lower-case of an ASCII or Latin-1 letter; any other unit is returned unchanged.
	constexpr TCHAR ToLower(TCHAR C)
	{
		if (C >= u'A' && C <= u'Z')
		{
			return TCHAR(C + 32);
		}
		if (C >= 0xC0 && C <= 0xDE && C != 0xD7)
		{
			return TCHAR(C + 32);
		}
		return C;
	}

	constexpr TCHAR ToUpper(TCHAR C)
	{
		if (C >= u'a' && C <= u'z')
		{
			return TCHAR(C - 32);
		}
		if (C >= 0xE0 && C <= 0xFE && C != 0xF7)
		{
			return TCHAR(C - 32);
		}
		return C;
	}

	// Length of a NUL-terminated text; 0 for null.
	HOSTCORE_API int32 Strlen(const TCHAR* Text);

	// Strlen, worked out while compiling when every unit up to the NUL is known then (a TEXT()
	// literal of up to 31 units); a call to Strlen otherwise, 0 for null. No unit is read at run
	// time here, so the text's own bytes are all that is ever read. The null test comes first:
	// the sanitizers check the pointer of Text[Index] even where the unit is never loaded.
	inline int32 Length(const TCHAR* Text)
	{
		if (!Text)
		{
			return 0;
		}
#pragma GCC unroll 32
		for (int32 Index = 0; Index < 32; ++Index)
		{
			if (!__builtin_constant_p(Text[Index]))
			{
				break;
			}
			if (Text[Index] == 0)
			{
				return Index;
			}
		}
		return Strlen(Text);
	}

	// Compares two texts of the given lengths; <0, 0, >0 like strcmp.
	HOSTCORE_API int32 Compare(std::u16string_view A, std::u16string_view B, ESearchCase::Type Case);
}

class HOSTCORE_API FString
{
public:
	FString() = default;
	FString(const TCHAR* Text) : Data(Text ? Text : u"", HostChar::Length(Text)) {}
	FString(const TCHAR* Text, int32 Count) : Data(Text ? Text : u"", Text && Count > 0 ? Count : 0) {}
	explicit FString(const std::u16string& Text) : Data(Text.data(), int32(Text.size())) {}
	explicit FString(std::u16string_view Text) : Data(Text.data(), int32(Text.size())) {}

	// A NUL-terminated pointer to the text, valid until the string changes.
	const TCHAR* operator*() const { return Data.Data(); }
	int32 Len() const { return Data.Len(); }
	bool IsEmpty() const { return Data.Len() == 0; }
	// Removes the text and keeps the room it had.
	void Empty() { Data.SetLen(0); }
	void Reserve(int32 Count) { Data.Reserve(Count); }
	TCHAR& operator[](int32 Index) { return Data.Data()[Index]; }
	const TCHAR& operator[](int32 Index) const { return Data.Data()[Index]; }
	std::u16string_view View() const { return std::u16string_view(Data.Data(), size_t(Data.Len())); }

	bool Equals(const FString& Other, ESearchCase::Type Case = ESearchCase::IgnoreCase) const;
	int32 Compare(const FString& Other, ESearchCase::Type Case = ESearchCase::IgnoreCase) const;
	friend bool operator==(const FString& A, const FString& B) { return A.Equals(B); }
	friend bool operator==(const FString& A, const TCHAR* B) { return A.Equals(FString(B)); }

	FString& operator+=(const FString& Other) { Data.Append(*Other, Other.Len()); return *this; }
	FString& operator+=(const TCHAR* Other) { Data.Append(Other, HostChar::Length(Other)); return *this; }
	FString& operator+=(TCHAR C) { Data.AppendChar(C); return *this; }
	void AppendChar(TCHAR C) { Data.AppendChar(C); }
	void Append(const TCHAR* Text, int32 Count) { Data.Append(Text, Count); }
	// Appends Count bytes read as Latin-1, each the unit of its value (ASCII text, such as the
	// digits of a number, as it is); no UTF-8 decoding.
	void AppendLatin1(const ANSICHAR* Text, int32 Count);
	friend FString operator+(FString A, const FString& B) { A += B; return A; }
	friend FString operator+(FString A, const TCHAR* B) { A += B; return A; }
	friend FString operator+(const TCHAR* A, const FString& B) { FString R(A); R += B; return R; }

	// Index of the first (or last) occurrence of Sub at or after (before) StartPosition;
	// INDEX_NONE when absent. An empty Sub is found at the start position.
	int32 Find(const FString& Sub, ESearchCase::Type Case = ESearchCase::IgnoreCase,
		ESearchDir::Type Dir = ESearchDir::FromStart, int32 StartPosition = INDEX_NONE) const;
	bool Contains(const FString& Sub, ESearchCase::Type Case = ESearchCase::IgnoreCase) const { return Find(Sub, Case) != INDEX_NONE; }
	bool StartsWith(const FString& Prefix, ESearchCase::Type Case = ESearchCase::IgnoreCase) const;
	bool EndsWith(const FString& Suffix, ESearchCase::Type Case = ESearchCase::IgnoreCase) const;

	// Returns a copy with every occurrence of From replaced by To (case-sensitive by default).
	FString Replace(const FString& From, const FString& To, ESearchCase::Type Case = ESearchCase::CaseSensitive) const;
	FString Left(int32 Count) const;
	FString Mid(int32 Start, int32 Count = 0x7fffffff) const;
	FString Right(int32 Count) const;
	FString ToLower() const;
	FString ToUpper() const;
	FString TrimStartAndEnd() const;

	// Appends Text as a path component: one '/' between the two unless either side has one.
	void PathAppend(const TCHAR* Text, int32 Count);
	friend FString operator/(const FString& A, const FString& B)
	{
		FString R(A);
		R.PathAppend(*B, B.Len());
		return R;
	}

	// Type-checked formatting: see StringFormat.h for the specifiers.
	template <typename... ArgTypes>
	static FString Printf(const TCHAR* Format, const ArgTypes&... Args);

	// Decimal text of a number with at least MinFractionalDigits digits after the point and no
	// trailing zeros beyond them (six significant fractional digits at most).
	static FString SanitizeFloat(double Value, int32 MinFractionalDigits = 1);
	static FString FromInt(int64 Value);

	// Text from UTF-8 bytes (Length < 0: up to the first NUL). Never fails.
	static FString FromUTF8(const ANSICHAR* Text, int32 Length = -1);
	// UTF-8 bytes of every code unit (embedded NULs included).
	std::string ToUTF8() const;

	// Text to bool as the host reads settings: "true", "yes", "on" (any case) or a non-zero
	// number give true; anything else, empty included, gives false.
	bool ToBool() const;

	friend struct std::hash<FString>;

private:
	// A copy with each unit replaced by Map(unit).
	FString MapUnits(TCHAR (*Map)(TCHAR)) const;

	FStringStorage Data;
};

// Case-insensitive hash, consistent with operator==.
HOSTCORE_API uint32 GetTypeHash(const FString& Text);

template <>
struct std::hash<FString>
{
	size_t operator()(const FString& Text) const { return GetTypeHash(Text); }
};

namespace HostUtf
{
	// Appends the UTF-8 form of UTF-16 units to Out; unpaired surrogates become U+FFFD.
	HOSTCORE_API void AppendUtf8(std::u16string_view Units, std::string& Out);
	// Appends the UTF-16 form of UTF-8 bytes; malformed sequences become U+FFFD.
	HOSTCORE_API void AppendUtf16(std::string_view Bytes, std::u16string& Out);
}

struct FToBoolHelper
{
	static bool FromCStringWide(const TCHAR* Text) { return FString(Text).ToBool(); }
};

#include "StringFormat.h"
