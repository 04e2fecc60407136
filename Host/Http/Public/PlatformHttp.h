// URL helpers and the host's default User-Agent.
//
// The User-Agent reads "Project/Version (project comments) Platform/Version (platform comments)",
// e.g. "AnalyticsVQ/1.0.0-dev Linux/6.1.0 (x86_64)". Characters that an HTTP product token may
// not hold are removed from names and versions; '(' ')' '\' ';' and control characters are
// removed from comments; a comment appears only when the allowed set given to
// BuildUserAgentString holds it (ignoring case).
//
// Threads: every operation may be called on any thread; the default builder has its own lock and
// is handed out as a copy.
#pragma once

#include <optional>

#include "HostHttpApi.h"
#include "HostCore.h"

class HOSTHTTP_API FDefaultUserAgentBuilder
{
public:
	// An empty builder; FGenericPlatformHttp::GetDefaultUserAgentBuilder gives the filled one.
	FDefaultUserAgentBuilder();

	// The first product of the agent: its name and version.
	void SetProjectName(const FString& Name);
	void SetProjectVersion(const FString& Version);
	// The second product: the operating system and its version.
	void SetPlatform(const FString& Name, const FString& Version);
	// Adds a comment to the project or platform part (a comment already there is not repeated).
	void AddProjectComment(const FString& Comment);
	void AddPlatformComment(const FString& Comment);

	// The User-Agent text, keeping only the comments that the two sets allow.
	FString BuildUserAgentString(const TSet<FString>& AllowedProjectComments, const TSet<FString>& AllowedPlatformComments) const;
	// The default User-Agent version this builder was copied from (0 for one built by hand).
	int32 GetAgentVersion() const { return AgentVersion; }

private:
	friend class FGenericPlatformHttp;

	FString ProjectName;
	FString ProjectVersion;
	FString PlatformName;
	FString PlatformVersion;
	TArray<FString> ProjectComments;
	TArray<FString> PlatformComments;
	int32 AgentVersion = 0;
};

class HOSTHTTP_API FGenericPlatformHttp
{
public:
	// Every byte of the UTF-8 form of Text except A-Z a-z 0-9 - . _ ~ becomes %XX (upper-case hex).
	static FString UrlEncode(const FString& Text);
	// The host of a URL with its port when it has one ("a.b:8080"); the scheme, user info, path,
	// query and fragment are left out. Text without a scheme is read as starting with the host.
	// Empty when there is no host.
	static FString GetUrlDomain(const FString& URL);
	// True when Name may be sent as a header name (a non-empty HTTP token: no space, colon,
	// control character or separator).
	static bool IsValidHeaderName(const FString& Name);
	// True when Value may be sent as a header value (no CR, LF or NUL).
	static bool IsValidHeaderValue(const FString& Value);
	// Seconds that a Retry-After value asks for: a count of seconds, or an HTTP date measured from
	// NowUtc (a date in the past gives 0); none for any other text.
	static std::optional<double> ParseRetryAfter(const FString& Value, const FDateTime& NowUtc);
	// The wait before retry RetryNumber (1 for the first): D = min(MaxSeconds, BaseSeconds *
	// 2^(RetryNumber-1)), moved into [D/2, D] by Jitter (0 to 1).
	static double BackoffSeconds(uint32 RetryNumber, double BaseSeconds, double MaxSeconds, double Jitter);

	// A copy of the default builder: the product identifier and build version of the application,
	// the operating system and its release, the machine type as platform comment, and every
	// comment added below.
	static FDefaultUserAgentBuilder GetDefaultUserAgentBuilder();
	// A number (1 or more) that grows whenever the default User-Agent changes: a comment is added,
	// or the application's product identifier or build version is no longer what it was.
	static int32 GetDefaultUserAgentVersion();
	// Add a comment to the default User-Agent (and so change its version).
	static void AddDefaultUserAgentProjectComment(const FString& Comment);
	static void AddDefaultUserAgentPlatformComment(const FString& Comment);
};
