#include "HostString.h"

#include <algorithm>
#include <cstdlib>

int32 HostChar::Strlen(const TCHAR* Text)
{
	if (!Text)
	{
		return 0;
	}
	const TCHAR* End = Text;
	while (*End)
	{
		++End;
	}
	return int32(End - Text);
}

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
	return Data.size() == Other.Data.size() && HostChar::Compare(Data, Other.Data, Case) == 0;
}

int32 FString::Compare(const FString& Other, ESearchCase::Type Case) const
{
	return HostChar::Compare(Data, Other.Data, Case);
}

int32 FString::Find(const FString& Sub, ESearchCase::Type Case, ESearchDir::Type Dir, int32 StartPosition) const
{
	const std::u16string_view Text(Data);
	const std::u16string_view Needle(Sub.Data);
	if (Needle.size() > Text.size())
	{
		return INDEX_NONE;
	}
	const int64 LastStart = int64(Text.size() - Needle.size());
	if (Dir == ESearchDir::FromStart)
	{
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
	return Prefix.Data.size() <= Data.size() && MatchesAt(Data, 0, Prefix.Data, Case);
}

bool FString::EndsWith(const FString& Suffix, ESearchCase::Type Case) const
{
	return Suffix.Data.size() <= Data.size() && MatchesAt(Data, Data.size() - Suffix.Data.size(), Suffix.Data, Case);
}

FString FString::Replace(const FString& From, const FString& To, ESearchCase::Type Case) const
{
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
			Result.Data.append(Data, size_t(Pos), std::u16string::npos);
			return Result;
		}
		Result.Data.append(Data, size_t(Pos), size_t(Hit - Pos));
		Result.Data += To.Data;
		Pos = Hit + From.Len();
	}
}

FString FString::Left(int32 Count) const
{
	return FString(Data.substr(0, size_t(std::clamp(Count, 0, Len()))));
}

FString FString::Mid(int32 Start, int32 Count) const
{
	const int32 First = std::clamp(Start, 0, Len());
	const int64 Last = std::clamp<int64>(int64(First) + std::max(Count, 0), First, Len());
	return FString(Data.substr(size_t(First), size_t(Last - First)));
}

FString FString::Right(int32 Count) const
{
	const int32 Take = std::clamp(Count, 0, Len());
	return FString(Data.substr(Data.size() - size_t(Take)));
}

FString FString::ToLower() const
{
	FString Result(*this);
	for (TCHAR& C : Result.Data)
	{
		C = HostChar::ToLower(C);
	}
	return Result;
}

FString FString::ToUpper() const
{
	FString Result(*this);
	for (TCHAR& C : Result.Data)
	{
		C = HostChar::ToUpper(C);
	}
	return Result;
}

FString FString::TrimStartAndEnd() const
{
	auto IsSpace = [](TCHAR C) { return C == u' ' || C == u'\t' || C == u'\r' || C == u'\n'; };
	size_t First = 0;
	size_t Last = Data.size();
	while (First < Last && IsSpace(Data[First]))
	{
		++First;
	}
	while (Last > First && IsSpace(Data[Last - 1]))
	{
		--Last;
	}
	return FString(Data.substr(First, Last - First));
}

void FString::PathAppend(const TCHAR* Text, int32 Count)
{
	if (Count <= 0)
	{
		return;
	}
	if (!Data.empty() && Data.back() != u'/' && Text[0] != u'/')
	{
		Data.push_back(u'/');
	}
	if (!Data.empty() && Data.back() == u'/' && Text[0] == u'/')
	{
		++Text;
		--Count;
	}
	Data.append(Text, size_t(Count));
}

FString FString::FromInt(int64 Value)
{
	const std::string Narrow = std::to_string(Value);
	return FString(std::u16string(Narrow.begin(), Narrow.end()));
}

FString FString::FromUTF8(const ANSICHAR* Text, int32 Length)
{
	FString Result;
	if (!Text)
	{
		return Result;
	}
	const size_t Count = Length < 0 ? std::char_traits<char>::length(Text) : size_t(Length);
	HostUtf::AppendUtf16(std::string_view(Text, Count), Result.Data);
	return Result;
}

std::string FString::ToUTF8() const
{
	std::string Result;
	HostUtf::AppendUtf8(Data, Result);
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
	const double Number = std::strtod(Narrow.c_str(), &End);
	return End != Narrow.c_str() && Number != 0.0;
}

uint32 GetTypeHash(const FString& Text)
{
	// FNV-1a over lower-cased units, so that texts equal without regard to case hash alike.
	uint32 Hash = 2166136261u;
	for (TCHAR C : Text.GetStd())
	{
		const TCHAR Lower = HostChar::ToLower(C);
		Hash = (Hash ^ uint32(Lower & 0xFF)) * 16777619u;
		Hash = (Hash ^ uint32(Lower >> 8)) * 16777619u;
	}
	return Hash;
}
