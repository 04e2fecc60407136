// URL encoding, URL domains and the User-Agent, as tables.
#include "HostHttp.h"
#include "HttpUrl.h"

#include "App.h"

#include <gtest/gtest.h>

TEST(PlatformHttpTest, UrlEncode)
{
	struct
	{
		FString Text;
		const char* Expected;
	} Cases[] = {
		{ TEXT(""), "" },
		{ TEXT("AZaz09-._~"), "AZaz09-._~" },
		{ TEXT("a b&c=d?e/f+g"), "a%20b%26c%3Dd%3Fe%2Ff%2Bg" },
		{ TEXT("{5F2A}"), "%7B5F2A%7D" },
		{ TEXT("\u00e9"), "%C3%A9" },                  // two UTF-8 bytes
		{ TEXT("\U0001F600"), "%F0%9F%98%80" },        // a surrogate pair: four bytes
		{ FString(u"\0%\r\n", 4), "%00%25%0D%0A" },
	};
	for (const auto& Case : Cases)
	{
		EXPECT_EQ(FGenericPlatformHttp::UrlEncode(Case.Text).ToUTF8(), Case.Expected) << Case.Expected;
	}
}

TEST(PlatformHttpTest, UrlDomainAndItsReplacement)
{
	struct
	{
		FString URL;
		FString Domain;
		FString Replaced; // with "new.host:9"
	} Cases[] = {
		{ TEXT("https://collector.example.com/datavane/api?x=1"), TEXT("collector.example.com"), TEXT("https://new.host:9/datavane/api?x=1") },
		{ TEXT("http://127.0.0.1:8080/path"), TEXT("127.0.0.1:8080"), TEXT("http://new.host:9/path") },
		{ TEXT("http://user:secret@host:81/p"), TEXT("host:81"), TEXT("http://user:secret@new.host:9/p") },
		{ TEXT("http://host/p@q"), TEXT("host"), TEXT("http://new.host:9/p@q") },
		{ TEXT("http://[::1]:8080/"), TEXT("[::1]:8080"), TEXT("http://new.host:9/") },
		{ TEXT("host.only"), TEXT("host.only"), TEXT("new.host:9") },
		{ TEXT("host:1?x=a://b"), TEXT("host:1"), TEXT("new.host:9?x=a://b") },
		{ TEXT("http://h#frag"), TEXT("h"), TEXT("http://new.host:9#frag") },
		{ TEXT("http:///path"), TEXT(""), TEXT("http:///path") },
		{ TEXT(""), TEXT(""), TEXT("") },
	};
	for (const auto& Case : Cases)
	{
		EXPECT_EQ(FGenericPlatformHttp::GetUrlDomain(Case.URL).ToUTF8(), Case.Domain.ToUTF8()) << Case.URL.ToUTF8();
		EXPECT_EQ(HttpUrl::ReplaceDomain(Case.URL, TEXT("new.host:9")).ToUTF8(), Case.Replaced.ToUTF8()) << Case.URL.ToUTF8();
	}
}

TEST(PlatformHttpTest, UserAgentKeepsTokensAndAllowedComments)
{
	FDefaultUserAgentBuilder Builder;
	Builder.SetProjectName(TEXT("My Project/(x)"));
	Builder.SetProjectVersion(TEXT("1.2 beta;"));
	Builder.SetPlatform(TEXT("Linux"), TEXT("6.1.0"));
	Builder.AddProjectComment(TEXT("Shipping"));
	Builder.AddProjectComment(TEXT("Secret"));
	Builder.AddProjectComment(TEXT("a(b)c;d\\e"));
	Builder.AddPlatformComment(TEXT("x86_64"));
	struct
	{
		TSet<FString> Project;
		TSet<FString> Platform;
		const char* Expected;
	} Cases[] = {
		{ {}, {}, "MyProjectx/1.2beta Linux/6.1.0" },
		{ { TEXT("shipping") }, { TEXT("x86_64") }, "MyProjectx/1.2beta (Shipping) Linux/6.1.0 (x86_64)" },
		{ { TEXT("Shipping"), TEXT("a(b)c;d\\e") }, {}, "MyProjectx/1.2beta (Shipping; abcde) Linux/6.1.0" },
		{ { TEXT("Unknown") }, { TEXT("arm64") }, "MyProjectx/1.2beta Linux/6.1.0" },
	};
	for (const auto& Case : Cases)
	{
		EXPECT_EQ(Builder.BuildUserAgentString(Case.Project, Case.Platform).ToUTF8(), Case.Expected);
	}
	EXPECT_EQ(Builder.GetAgentVersion(), 0);
}

TEST(PlatformHttpTest, DefaultUserAgentFollowsTheApplication)
{
	FApp::SetProductIdentifier(TEXT("AnalyticsVQ"));
	FApp::SetBuildVersion(TEXT("1.0.0-dev"));
	const FDefaultUserAgentBuilder First = FGenericPlatformHttp::GetDefaultUserAgentBuilder();
	const int32 FirstVersion = FGenericPlatformHttp::GetDefaultUserAgentVersion();
	EXPECT_GE(FirstVersion, 1);
	EXPECT_EQ(First.GetAgentVersion(), FirstVersion);
	const FString Agent = First.BuildUserAgentString({}, {});
	EXPECT_TRUE(Agent.StartsWith(TEXT("AnalyticsVQ/1.0.0-dev Linux/"))) << Agent.ToUTF8();
	EXPECT_EQ(FGenericPlatformHttp::GetDefaultUserAgentVersion(), FirstVersion);

	FGenericPlatformHttp::AddDefaultUserAgentProjectComment(TEXT("Editor"));
	const int32 SecondVersion = FGenericPlatformHttp::GetDefaultUserAgentVersion();
	EXPECT_GT(SecondVersion, FirstVersion);
	EXPECT_TRUE(FGenericPlatformHttp::GetDefaultUserAgentBuilder().BuildUserAgentString({ TEXT("Editor") }, {})
			.StartsWith(TEXT("AnalyticsVQ/1.0.0-dev (Editor) Linux/")));

	FApp::SetBuildVersion(TEXT("1.0.1"));
	EXPECT_GT(FGenericPlatformHttp::GetDefaultUserAgentVersion(), SecondVersion);
	EXPECT_TRUE(FGenericPlatformHttp::GetDefaultUserAgentBuilder().BuildUserAgentString({}, {}).StartsWith(TEXT("AnalyticsVQ/1.0.1 ")));
	FApp::SetBuildVersion(TEXT("1.0.0-dev"));
}
