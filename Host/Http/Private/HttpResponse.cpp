#include "HttpResponse.h"

FHttpResponse::FHttpResponse(FHttpAttemptResult&& Result)
	: ResponseCode(Result.ResponseCode)
	, Content(std::move(Result.Body))
	, Headers(std::move(Result.Headers))
	, URL(std::move(Result.Url))
{
}

FString FHttpResponse::GetContentAsString() const
{
	return FString::FromUTF8(reinterpret_cast<const ANSICHAR*>(Content.GetData()), Content.Num());
}

FString FHttpResponse::GetHeader(const FString& Name) const
{
	// The last of repeated headers wins, as it would for a header set twice on a request.
	for (int32 Index = Headers.Num() - 1; Index >= 0; --Index)
	{
		if (Headers[Index].Key == Name)
		{
			return Headers[Index].Value;
		}
	}
	return FString();
}
