// Easy-handle configuration and outcome reading for one attempt.
#include "HttpCurlTransfer.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>
#include <utility>

namespace
{
	// libcurl fails the transfer with CURLE_WRITE_ERROR when this returns anything but Bytes, so
	// the full count means "go on" and 0 means "stop".
	size_t OnBody(char* Data, size_t Size, size_t Count, void* User)
	{
		FHttpTransfer& Transfer = *static_cast<FHttpTransfer*>(User);
		const size_t Bytes = Size * Count;
		TArray<uint8>& Body = Transfer.Result.Body;
		// The subtraction cannot wrap because each append is held to Room. With a cap of 10 and 8
		// bytes held, a chunk of 5 gives Room 2 and Kept 2, and the body is cut; a chunk of 2
		// fills the cap exactly and is not cut.
		const size_t Room = size_t(Transfer.Settings.MaxResponseBodyBytes) - size_t(Body.Num());
		const size_t Kept = std::min(Bytes, Room);
		Body.Append(reinterpret_cast<const uint8*>(Data), int32(Kept));
		if (Kept < Bytes)
		{
			// Stop reading: the transfer ends with a write error that ReadOutcome turns back into
			// a completed response holding the first MaxResponseBodyBytes.
			Transfer.bBodyCut = true;
			return 0;
		}
		return Bytes;
	}

	// libcurl calls this once per complete header line, line ending included and without a
	// terminating null, hence the string_view with an explicit length.
	size_t OnHeader(char* Data, size_t Size, size_t Count, void* User)
	{
		FHttpTransfer& Transfer = *static_cast<FHttpTransfer*>(User);
		const size_t Bytes = Size * Count;
		std::string_view Line(Data, Bytes);
		while (!Line.empty() && (Line.back() == '\n' || Line.back() == '\r'))
		{
			Line.remove_suffix(1);
		}
		if (Line.starts_with("HTTP/"))
		{
			// A new status line (after "100 Continue"): only the last response's headers count.
			Transfer.Result.Headers.Reset();
			return Bytes;
		}
		const size_t Colon = Line.find(':');
		// The blank line that ends the headers lands here too. It still reports Bytes, as a
		// smaller count would abort the transfer.
		if (Colon == std::string_view::npos)
		{
			return Bytes;
		}
		std::string_view Value = Line.substr(Colon + 1);
		while (!Value.empty() && (Value.front() == ' ' || Value.front() == '\t'))
		{
			Value.remove_prefix(1);
		}
		// A header name that repeats gets an entry for each line; nothing is merged or replaced.
		Transfer.Result.Headers.Add({ FString::FromUTF8(Line.data(), int32(Colon)),
			FString::FromUTF8(Value.data(), int32(Value.size())) });
		return Bytes;
	}

	void SetVerbAndBody(CURL* Easy, const FHttpTransfer& Transfer)
	{
		const TArray<uint8>& Body = *Transfer.Body;
		const bool bHasBody = Body.Num() > 0;
		// NOBODY tells libcurl not to wait for a response body, which a HEAD verb set by name
		// alone would not. A request body is not sent.
		if (Transfer.Verb == "HEAD")
		{
			curl_easy_setopt(Easy, CURLOPT_NOBODY, 1L);
			return;
		}
		if (Transfer.Verb == "GET" && !bHasBody)
		{
			curl_easy_setopt(Easy, CURLOPT_HTTPGET, 1L);
			return;
		}
		// CUSTOMREQUEST changes only the verb's text, not how libcurl behaves. A GET with a body
		// needs it, since POSTFIELDS below would otherwise send it as POST; a DELETE without a
		// body goes out like a GET under another name.
		if (Transfer.Verb != "POST")
		{
			curl_easy_setopt(Easy, CURLOPT_CUSTOMREQUEST, Transfer.Verb.c_str());
		}
		if (bHasBody || Transfer.Verb == "POST" || Transfer.Verb == "PUT" || Transfer.Verb == "PATCH")
		{
			// Points at the request's own bytes: no copy of the body is made.
			curl_easy_setopt(Easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(Body.Num()));
			// An empty body passes "" because a null pointer would make libcurl ask a read
			// callback for the data. The bytes must stay in place until the transfer ends.
			curl_easy_setopt(Easy, CURLOPT_POSTFIELDS, bHasBody ? reinterpret_cast<const char*>(Body.GetData()) : "");
		}
	}

	void SetLimits(CURL* Easy, const FHttpSettings& Settings)
	{
		// Fractions of a second survive: 2.5 becomes 2500. To libcurl a 0 means its own default
		// for connecting, and no limit for the whole transfer.
		curl_easy_setopt(Easy, CURLOPT_CONNECTTIMEOUT_MS, long(Settings.ConnectTimeoutSeconds * 1000.0));
		curl_easy_setopt(Easy, CURLOPT_TIMEOUT_MS, long(Settings.TotalTimeoutSeconds * 1000.0));
		if (Settings.LowSpeedLimitBytesPerSecond > 0 && Settings.LowSpeedTimeSeconds > 0)
		{
			curl_easy_setopt(Easy, CURLOPT_LOW_SPEED_LIMIT, long(Settings.LowSpeedLimitBytesPerSecond));
			curl_easy_setopt(Easy, CURLOPT_LOW_SPEED_TIME, long(Settings.LowSpeedTimeSeconds));
		}
	}

	EHttpAttemptFailure Classify(CURL* Easy, CURLcode Code)
	{
		switch (Code)
		{
		case CURLE_OK:
			return EHttpAttemptFailure::None;
		case CURLE_UNSUPPORTED_PROTOCOL:
		case CURLE_URL_MALFORMAT:
		case CURLE_BAD_FUNCTION_ARGUMENT:
			return EHttpAttemptFailure::Refused;
		case CURLE_COULDNT_RESOLVE_HOST:
		case CURLE_COULDNT_RESOLVE_PROXY:
		case CURLE_COULDNT_CONNECT:
		case CURLE_SSL_CONNECT_ERROR:
		case CURLE_PEER_FAILED_VERIFICATION:
			return EHttpAttemptFailure::ConnectFailed;
		default:
			break;
		}
		// A timeout or reset before any byte of the request went out counts as a failure to
		// connect: the server cannot have seen the request.
		long RequestBytes = 0;
		// Read from the handle itself, so this must run before the handle is reset. A timeout with
		// 0 request bytes gives ConnectFailed; the same timeout after 300 bytes gives Transport.
		curl_easy_getinfo(Easy, CURLINFO_REQUEST_SIZE, &RequestBytes);
		return RequestBytes > 0 ? EHttpAttemptFailure::Transport : EHttpAttemptFailure::ConnectFailed;
	}
}

namespace HttpCurl
{
	void GlobalInit()
	{
		static std::once_flag Once;
		std::call_once(Once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
	}

	bool Prepare(FHttpTransfer& Transfer, CURL* Easy)
	{
		// Stored before anything can fail, so that Detach hands the handle back even after a false
		// return.
		Transfer.Easy = Easy;
		Transfer.Result.Url = FString::FromUTF8(Transfer.Url.data(), int32(Transfer.Url.size()));
		if (!Easy)
		{
			Transfer.Result.Failure = EHttpAttemptFailure::Refused;
			Transfer.Result.Error = TEXT("libcurl could not make a handle");
			return false;
		}
		for (const std::string& Line : Transfer.HeaderLines)
		{
			Transfer.CurlHeaders = curl_slist_append(Transfer.CurlHeaders, Line.c_str());
		}
		// libcurl keeps this raw pointer, as it does those for the error buffer and both
		// callbacks, so Transfer must not move or die while the handle is in use.
		curl_easy_setopt(Easy, CURLOPT_PRIVATE, &Transfer);
		curl_easy_setopt(Easy, CURLOPT_ERRORBUFFER, Transfer.ErrorBuffer);
		curl_easy_setopt(Easy, CURLOPT_NOSIGNAL, 1L);
		curl_easy_setopt(Easy, CURLOPT_PROTOCOLS_STR, "http,https");
		// A redirect therefore completes as an ordinary response with its 3xx code and headers.
		curl_easy_setopt(Easy, CURLOPT_FOLLOWLOCATION, 0L);
		curl_easy_setopt(Easy, CURLOPT_SSL_VERIFYPEER, 1L);
		curl_easy_setopt(Easy, CURLOPT_SSL_VERIFYHOST, 2L);
		curl_easy_setopt(Easy, CURLOPT_HTTPHEADER, Transfer.CurlHeaders);
		curl_easy_setopt(Easy, CURLOPT_WRITEFUNCTION, OnBody);
		curl_easy_setopt(Easy, CURLOPT_WRITEDATA, &Transfer);
		curl_easy_setopt(Easy, CURLOPT_HEADERFUNCTION, OnHeader);
		curl_easy_setopt(Easy, CURLOPT_HEADERDATA, &Transfer);
		SetLimits(Easy, Transfer.Settings);
		SetVerbAndBody(Easy, Transfer);
		// Setting the URL does not parse it: a malformed one passes here and fails once the
		// transfer runs, where Classify also makes it Refused.
		if (curl_easy_setopt(Easy, CURLOPT_URL, Transfer.Url.c_str()) != CURLE_OK)
		{
			Transfer.Result.Failure = EHttpAttemptFailure::Refused;
			Transfer.Result.Error = TEXT("libcurl refused the URL");
			return false;
		}
		return true;
	}

	void ReadOutcome(FHttpTransfer& Transfer, int CurlCode)
	{
		CURLcode Code = CURLcode(CurlCode);
		// Only a write error that OnBody caused on purpose counts as success; any other stays a
		// failure.
		if (Code == CURLE_WRITE_ERROR && Transfer.bBodyCut)
		{
			Code = CURLE_OK;
		}
		FHttpAttemptResult& Result = Transfer.Result;
		Result.Failure = Classify(Transfer.Easy, Code);
		// None means that a response arrived, whatever its status: a 404 takes this path too.
		if (Result.Failure == EHttpAttemptFailure::None)
		{
			long ResponseCode = 0;
			curl_easy_getinfo(Transfer.Easy, CURLINFO_RESPONSE_CODE, &ResponseCode);
			Result.ResponseCode = int32(ResponseCode);
			return;
		}
		const char* Detail = Transfer.ErrorBuffer[0] ? Transfer.ErrorBuffer : curl_easy_strerror(Code);
		Result.Error = FString::FromUTF8(Detail);
	}

	// Call it only once the multi handle has let go of the easy handle, which points at the header
	// list freed here.
	CURL* Detach(FHttpTransfer& Transfer)
	{
		if (Transfer.CurlHeaders)
		{
			curl_slist_free_all(Transfer.CurlHeaders);
			Transfer.CurlHeaders = nullptr;
		}
		return std::exchange(Transfer.Easy, nullptr);
	}
}
