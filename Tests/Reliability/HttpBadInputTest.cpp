// Bad input on the way out: every header, URL parameter and server address that host code can
// give a provider, filled with hostile text. A header holding CR, LF or NUL is never sent (the
// HTTP layer refuses the request and logs why); every other text arrives as its UTF-8, unpaired
// surrogates as U+FFFD; nothing crashes and no text adds a header of its own.
#include "BadInputSupport.h"
#include "FaultSocketServer.h"
#include "HostHttp.h"
#include "LogCapture.h"
#include "LoopbackServer.h"
#include "ReliabilitySupport.h"

#include <httplib.h>

#include <cctype>
#include <functional>

namespace
{
	// Requests of Server from index First on.
	std::vector<FCapturedRequest> RequestsSince(const FLoopbackServer& Server, size_t First)
	{
		std::vector<FCapturedRequest> All = Server.Requests();
		return std::vector<FCapturedRequest>(All.begin() + std::ptrdiff_t(std::min(First, All.size())), All.end());
	}

	// cpp-httplib's server percent-decodes header values before a handler sees them, so what the
	// loopback server records of a header value is the sent value decoded that way.
	std::string AsLoopbackSeesHeader(const std::string& Sent)
	{
		std::string Seen;
		for (size_t Index = 0; Index < Sent.size(); ++Index)
		{
			if (Sent[Index] == '%' && Index + 2 < Sent.size() && std::isxdigit((unsigned char)Sent[Index + 1]) && std::isxdigit((unsigned char)Sent[Index + 2]))
			{
				Seen += char(std::stoi(Sent.substr(Index + 1, 2), nullptr, 16));
				Index += 2;
				continue;
			}
			Seen += Sent[Index];
		}
		return Seen;
	}

	bool HasInjectedHeader(const FCapturedRequest& Request)
	{
		return !Request.Header("X-Injected").empty();
	}

	bool HoldsLineBreakOrNul(const FString& Text)
	{
		return Text.View().find_first_of(std::u16string_view(u"\r\n\0", 3)) != std::u16string_view::npos;
	}

	// A loopback server made sure to be serving before it stops: stopping one whose listening loop
	// has not begun would wait for a connection forever.
	class FServedLoopback : public FLoopbackServer
	{
	public:
		~FServedLoopback();
	};

	FServedLoopback::~FServedLoopback()
	{
		httplib::Client Client("127.0.0.1", Port());
		Client.set_connection_timeout(5);
		Client.Get("/ready");
	}
}

class HttpBadInputTest : public FReliabilityTest
{
protected:
	// Records one event named Name and sends it; returns the request that carried it (waiting for
	// it), or an empty request when none arrived.
	FCapturedRequest SendOne(IAnalyticsProviderVQ& Provider, const FString& Name)
	{
		const size_t Before = Server.RequestCount();
		Provider.RecordEvent(Name, {});
		Provider.BlockUntilFlushed(10.0f);
		Server.WaitForRequests(Before + 1, 10.0);
		std::vector<FCapturedRequest> Arrived = RequestsSince(Server, Before);
		return Arrived.empty() ? FCapturedRequest() : Arrived.back();
	}

	FServedLoopback Server;
	FLogCapture Log;
};

TEST_F(HttpBadInputTest, HeadersWithLineBreaksOrNulAreIgnoredWithAWarningAndOthersArriveAsTheirUtf8)
{
	std::vector<std::pair<FString, FString>> Cases;
	for (const FHostileText& Hostile : HostileTexts())
	{
		Cases.emplace_back(TEXT("X-Probe"), Hostile.Text);
		Cases.emplace_back(Hostile.Text, TEXT("value"));
	}
	Cases.emplace_back(TEXT(""), TEXT("value"));
	Cases.emplace_back(TEXT("X:Colon"), TEXT("value"));
	int32 Refused = 0;
	int32 Sent = 0;
	for (const auto& [Name, Value] : Cases)
	{
		SCOPED_TRACE("header '" + ExpectedUtf8(Name, false) + "': '" + ExpectedUtf8(Value, false) + "'");
		FProviderPtr Provider = MakeProvider(MakeConfig(Server.BaseUrlText()));
		const bool bValidName = Name.Len() > 0 && Name.View().find_first_not_of(
			std::u16string_view(u"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789!#$%&'*+-.^_`|~")) == std::u16string_view::npos;
		const bool bMustRefuse = !bValidName || HoldsLineBreakOrNul(Value);
		const int32 RefusalsBefore = Log.Count(TEXT("Refused an HTTP POST request"));
		const int32 IgnoredBefore = Log.Count(TEXT("Ignoring an additional header")) + Log.Count(TEXT("Ignoring additional header"));
		const size_t Before = Server.RequestCount();

		Provider->SetHeader(Name, Value);
		Provider->RecordEvent(TEXT("WithHeader"), {});
		Provider->BlockUntilFlushed(10.0f);
		// The same provider without the header sends again.
		Provider->SetHeader(Name, TEXT(""));
		const FCapturedRequest After = SendOne(*Provider, TEXT("WithoutHeader"));
		EXPECT_NE(After.Body.find("WithoutHeader"), std::string::npos);

		const std::vector<FCapturedRequest> Arrived = RequestsSince(Server, Before);
		for (const FCapturedRequest& Request : Arrived)
		{
			EXPECT_FALSE(HasInjectedHeader(Request));
		}
		EXPECT_EQ(Log.Count(TEXT("Refused an HTTP POST request")), RefusalsBefore) << "a payload was lost to a bad header";
		if (bMustRefuse)
		{
			// The provider keeps nothing of a header the HTTP library would refuse, so the payload
			// recorded while it was set still goes out, without it.
			++Refused;
			ASSERT_EQ(Arrived.size(), 2u) << "a payload was lost to a bad header";
			EXPECT_GT(Log.Count(TEXT("Ignoring an additional header")) + Log.Count(TEXT("Ignoring additional header")), IgnoredBefore);
			for (const FCapturedRequest& Request : Arrived)
			{
				EXPECT_EQ(Request.Header("X-Probe"), "");
			}
			continue;
		}
		++Sent;
		ASSERT_EQ(Arrived.size(), 2u);
		const FCapturedRequest& With = Arrived[0].Body.find("WithHeader") != std::string::npos ? Arrived[0] : Arrived[1];
		EXPECT_EQ(With.Header(ExpectedUtf8(Name, false)), AsLoopbackSeesHeader(ExpectedUtf8(Value, false)));
	}
	std::printf("[ figures  ] headers: %zu cases, %d ignored with a warning (their payloads sent without them), %d sent as their UTF-8, 0 injected\n", Cases.size(), Refused, Sent);
}

TEST_F(HttpBadInputTest, UserAgentCommentsWithLineBreaksAddNoHeader)
{
	FGenericPlatformHttp::AddDefaultUserAgentProjectComment(Units(u"evil\r\nX-Injected: 1"));
	FGenericPlatformHttp::AddDefaultUserAgentPlatformComment(Units(std::u16string_view(u"nul\0\r\nX-Injected: 2", 19)));
	FProviderPtr Provider = MakeProvider(MakeConfig(Server.BaseUrlText()));
	const FCapturedRequest Request = SendOne(*Provider, TEXT("AgentProbe"));
	ASSERT_NE(Request.Body.find("AgentProbe"), std::string::npos);
	EXPECT_FALSE(HasInjectedHeader(Request));
	const std::string Agent = Request.Header("User-Agent");
	EXPECT_FALSE(Agent.empty());
	EXPECT_EQ(Agent.find_first_of(std::string("\r\n\0", 3)), std::string::npos);
}

// Each identity the provider puts into its URL, set to each hostile text through the way host code
// sets it: the parameter decodes to the text's UTF-8, NULs and all.
TEST_F(HttpBadInputTest, UrlParametersArriveAsTheirUtf8)
{
	struct FParameter
	{
		const char* Name;
		std::function<void(FAnalyticsVQ::Config&, const FString&)> Configure;
		std::function<void(IAnalyticsProviderVQ&, const FString&)> Set;
	};
	const FParameter Parameters[] = {
		{ "SessionID", nullptr, [](IAnalyticsProviderVQ& P, const FString& V) { P.SetSessionID(V); } },
		{ "UserID", nullptr, [](IAnalyticsProviderVQ& P, const FString& V) { P.SetUserId(V); } },
		{ "AppID", nullptr, [](IAnalyticsProviderVQ& P, const FString& V) { P.SetAppID(FString(V)); } },
		{ "AppVersion", nullptr, [](IAnalyticsProviderVQ& P, const FString& V) { P.SetAppVersion(FString(V)); } },
		{ "AppEnvironment", [](FAnalyticsVQ::Config& C, const FString& V) { C.AppEnvironment = V; }, nullptr },
		{ "UploadType", [](FAnalyticsVQ::Config& C, const FString& V) { C.UploadType = V; }, nullptr },
	};
	int32 Checked = 0;
	for (const FParameter& Parameter : Parameters)
	{
		for (const FHostileText& Hostile : HostileTexts())
		{
			SCOPED_TRACE(std::string(Parameter.Name) + " holding " + Hostile.What);
			FAnalyticsVQ::Config Config = MakeConfig(Server.BaseUrlText());
			if (Parameter.Configure)
			{
				Parameter.Configure(Config, Hostile.Text);
			}
			FProviderPtr Provider = MakeProvider(Config);
			if (Parameter.Set)
			{
				Parameter.Set(*Provider, Hostile.Text);
			}
			const FCapturedRequest Request = SendOne(*Provider, TEXT("ParameterProbe"));
			ASSERT_NE(Request.Body.find("ParameterProbe"), std::string::npos);
			EXPECT_EQ(Request.Param(Parameter.Name), ExpectedUtf8(Hostile.Text, false));
			EXPECT_EQ(Request.Params.size(), 6u);
			EXPECT_FALSE(HasInjectedHeader(Request));
			++Checked;
		}
	}
	std::printf("[ figures  ] URL parameters (collector protocol): %d cases, all arrived as their UTF-8\n", Checked);
}

// The legacy protocol puts the event name and every attribute (defaults first) into the URL.
TEST_F(HttpBadInputTest, LegacyEventNamesAndAttributesArriveAsTheirUtf8)
{
	FAnalyticsVQ::Config Config = MakeConfig(Server.BaseUrlText());
	Config.UseLegacyProtocol = true;
	FProviderPtr Provider = MakeProvider(Config);
	int32 Checked = 0;
	for (const FHostileText& Hostile : HostileTexts())
	{
		SCOPED_TRACE(Hostile.What);
		const std::string Expected = ExpectedUtf8(Hostile.Text, false);
		Provider->SetDefaultEventAttributes({ FAnalyticsEventAttribute(TEXT("Default"), Hostile.Text) });
		const size_t Before = Server.RequestCount();
		Provider->RecordEvent(Hostile.Text, { FAnalyticsEventAttribute(Hostile.Text, Hostile.Text) });
		Provider->BlockUntilFlushed(10.0f);
		ASSERT_TRUE(Server.WaitForRequests(Before + 1));
		const FCapturedRequest Request = Server.Requests().back();
		EXPECT_EQ(Request.Param("EventName"), Expected);
		EXPECT_EQ(Request.Param("AttributeName0"), "Default");
		EXPECT_EQ(Request.Param("AttributeValue0"), Expected);
		EXPECT_EQ(Request.Param("AttributeName1"), Expected);
		EXPECT_EQ(Request.Param("AttributeValue1"), Expected);
		EXPECT_EQ(Request.Params.size(), 9u);
		EXPECT_FALSE(HasInjectedHeader(Request));
		++Checked;
	}
	std::printf("[ figures  ] legacy URL: %d events with hostile names, attribute names and values, all arrived as their UTF-8\n", Checked);
}

// A server address is host input too: one holding a line break or other bytes a URL may not hold
// is refused (logged), or its request goes out with the text encoded; it never adds a header.
TEST_F(HttpBadInputTest, ServerAddressesWithLineBreaksNeverAddAHeader)
{
	const FScopedConsoleValue NoBackoff(TEXT("Http.RetryBackoffBaseSeconds"), TEXT("0"));
	const FString Base = Server.BaseUrlText();
	const FString Domain = FString::Printf(TEXT("127.0.0.1:%d"), Server.Port());
	struct FAddressCase
	{
		const char* What;
		FString Primary;
		TArray<FString> Alternatives;
	};
	const FAddressCase Cases[] = {
		{ "CR LF after the path", Base + Units(u"x\r\nX-Injected: 1\r\n"), {} },
		{ "CR LF in the host", Units(u"http://127.0.0.1\r\nX-Injected: 1/"), {} },
		{ "NUL in the path", Base + Units(std::u16string_view(u"a\0\r\nX-Injected: 1", 17)), {} },
		{ "space and controls", Base + Units(u"a b\x01\x7f"), {} },
		{ "alternative with CR LF, primary refusing", FString::Printf(TEXT("http://127.0.0.1:%d/"), FindRefusingPort()),
			{ Domain + Units(u"\r\nX-Injected: 1") } },
	};
	for (const FAddressCase& Case : Cases)
	{
		SCOPED_TRACE(Case.What);
		FAnalyticsVQ::Config Config = MakeConfig(Case.Primary);
		Config.AltAPIServersVQ = Case.Alternatives;
		const size_t Before = Server.RequestCount();
		FProviderPtr Provider = MakeProvider(Config);
		Provider->RecordEvent(TEXT("AddressProbe"), {});
		Provider->BlockUntilFlushed(10.0f);
		for (const FCapturedRequest& Request : RequestsSince(Server, Before))
		{
			EXPECT_FALSE(HasInjectedHeader(Request));
			EXPECT_EQ(Request.Path.find_first_of(std::string("\r\n\0", 3)), std::string::npos);
		}
	}
	// The server has seen at least one request by now, even if every case above was refused.
	FProviderPtr Provider = MakeProvider(MakeConfig(Base));
	EXPECT_NE(SendOne(*Provider, TEXT("Last")).Body.find("Last"), std::string::npos);
}
