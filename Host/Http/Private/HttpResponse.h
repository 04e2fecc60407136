// The response of a completed attempt: status, headers and body as the worker read them.
//
// Threads: immutable once made, so any thread may read it.
#pragma once

#include "HttpRequest.h"
#include "HttpTransfer.h"

class FHttpResponse final : public IHttpResponse
{
public:
	explicit FHttpResponse(FHttpAttemptResult&& Result);

	int32 GetResponseCode() const override { return ResponseCode; }
	const TArray<uint8>& GetContent() const override { return Content; }
	FString GetContentAsString() const override;
	FString GetHeader(const FString& Name) const override;
	FString GetURL() const override { return URL; }

private:
	int32 ResponseCode;
	TArray<uint8> Content;
	TArray<TPair<FString, FString>> Headers;
	FString URL;
};
