// URL encoding and domains.
#include "PlatformHttp.h"

#include "HttpRequestCommon.h"
#include "HttpRetryPolicy.h"
#include "HttpUrl.h"

namespace
{
	bool IsUnreserved(unsigned char C)
	{
		return (C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z') || (C >= '0' && C <= '9') || C == '-' || C == '.' || C == '_' || C == '~';
	}

	// Returns the text's length when nothing is found, so the result can serve directly as an end
	// index.
	int32 FindFirstOf(const FString& Text, std::u16string_view Chars, int32 From)
	{
		const size_t Found = Text.View().find_first_of(Chars, size_t(From));
		return Found == std::u16string_view::npos ? Text.Len() : int32(Found);
	}
}

FString FGenericPlatformHttp::UrlEncode(const FString& Text)
{
	static constexpr char Hex[] = "0123456789ABCDEF";
	const std::string Bytes = Text.ToUTF8();
	FString Encoded;
	Encoded.Reserve(int32(Bytes.size()) * 3);
	for (const char Byte : Bytes)
	{
		// Without the cast, a byte above 0x7F could be negative and index outside Hex. The letter
		// é is the bytes C3 A9 and becomes "%C3%A9".
		const unsigned char C = static_cast<unsigned char>(Byte);
		if (IsUnreserved(C))
		{
			Encoded.AppendChar(TCHAR(C));
			continue;
		}
		Encoded.AppendChar(u'%');
		Encoded.AppendChar(TCHAR(Hex[C >> 4]));
		Encoded.AppendChar(TCHAR(Hex[C & 0xF]));
	}
	return Encoded;
}

FString FGenericPlatformHttp::GetUrlDomain(const FString& URL)
{
	int32 Start = 0;
	int32 End = 0;
	return HttpUrl::FindDomain(URL, Start, End) ? URL.Mid(Start, End - Start) : FString();
}

namespace HttpUrl
{
	bool FindDomain(const FString& URL, int32& OutStart, int32& OutEnd)
	{
		int32 Start = 0;
		const int32 SchemeEnd = URL.Find(TEXT("://"), ESearchCase::CaseSensitive);
		if (SchemeEnd != INDEX_NONE && SchemeEnd < FindFirstOf(URL, u"/?#", 0))
		{
			Start = SchemeEnd + 3;
		}
		const int32 End = FindFirstOf(URL, u"/?#", Start);
		// User info ends at the last '@' before the path; the domain follows it.
		const size_t At = URL.View().substr(0, size_t(End)).rfind(u'@');
		if (At != std::u16string_view::npos && int32(At) >= Start)
		{
			Start = int32(At) + 1;
		}
		OutStart = Start;
		OutEnd = End;
		return End > Start;
	}

	FString ReplaceDomain(const FString& URL, const FString& Domain)
	{
		int32 Start = 0;
		int32 End = 0;
		if (!FindDomain(URL, Start, End))
		{
			return URL;
		}
		return URL.Left(Start) + Domain + URL.Mid(End);
	}

}

// This function and the three after it only forward, so their rules are changed in HttpRetryPolicy
// and FHttpRequestCommon.
std::optional<double> FGenericPlatformHttp::ParseRetryAfter(const FString& Value, const FDateTime& NowUtc)
{
	return HttpRetryPolicy::ParseRetryAfter(Value, NowUtc);
}

double FGenericPlatformHttp::BackoffSeconds(uint32 RetryNumber, double BaseSeconds, double MaxSeconds, double Jitter)
{
	return HttpRetryPolicy::BackoffSeconds(RetryNumber, BaseSeconds, MaxSeconds, Jitter);
}

bool FGenericPlatformHttp::IsValidHeaderName(const FString& Name)
{
	return FHttpRequestCommon::IsValidHeaderName(Name);
}

bool FGenericPlatformHttp::IsValidHeaderValue(const FString& Value)
{
	return FHttpRequestCommon::IsValidHeaderValue(Value);
}
