// The module object, its loader entry and the provider factory: loading through the module manager
// (also from a program that does not link the library, which also checks what the library file
// exports), the keys the configuration callback is asked, and the providers the factory makes.
// This test program carries the module's code itself (AnalyticsVQLinked), so the module manager
// makes the module from it.
#include "ProviderTestSupport.h"

#include "ChildProcess.h"

#include <nlohmann/json.hpp>

#include <dlfcn.h>

#include <string>
#include <utility>
#include <vector>

namespace
{
	// Loads the module on first use; later calls give back the same object, so the tests can call
	// this wherever they need the module instead of keeping a reference.
	FAnalyticsVQ& Module()
	{
		return FModuleManager::LoadModuleChecked<FAnalyticsVQ>(TEXT("AnalyticsVQ"));
	}

	// The file of the shared object that defines Address.
	std::string ObjectOf(void* Address)
	{
		// dladdr returns 0 for an address that lies in no loaded object. That case and a null
		// Address both give an empty string, which IsModuleFile answers with false.
		Dl_info Info{};
		return Address && dladdr(Address, &Info) && Info.dli_fname ? std::string(Info.dli_fname) : std::string();
	}

	// Matches a part of the path, since dladdr may report the file with its directory in front.
	bool IsModuleFile(const std::string& Path)
	{
		return Path.find("libAnalyticsVQ.so") != std::string::npos;
	}

	using FAsked = std::vector<std::pair<std::string, bool>>;
}

using FModuleTest = FProviderTest;

TEST_F(FModuleTest, LoadsThroughTheModuleManagerWithTheHostsAnswers)
{
	FAnalyticsVQ& Loaded = Module();
	EXPECT_EQ(&Loaded, &Module());
	EXPECT_TRUE(FModuleManager::Get().IsModuleLoaded(TEXT("AnalyticsVQ")));
	EXPECT_TRUE(FModuleManager::Get().IsModuleLoaded(TEXT("HTTP")));
	EXPECT_TRUE(Loaded.SupportsDynamicReloading());
	EXPECT_TRUE(Loaded.SupportsAutomaticShutdown());
	EXPECT_FALSE(Loaded.IsGameModule());
}

// The module comes from this program's own code, never from a second copy in libAnalyticsVQ.so.
TEST_F(FModuleTest, ALinkedProgramMakesTheModuleFromItsOwnCode)
{
	Module();
	EXPECT_FALSE(IsModuleFile(ObjectOf(reinterpret_cast<void*>(&InitializeModule))));
	// RTLD_NOLOAD only looks for a copy that is already resident, so the probe can't itself load
	// the library it checks for. Null means no such copy is in the process.
	EXPECT_EQ(dlopen("libAnalyticsVQ.so", RTLD_NOW | RTLD_NOLOAD), nullptr);
}

TEST_F(FModuleTest, CallbackIsAskedItsKeysInOrder)
{
	// Each pair is a key and the required flag passed with it. Vectors compare element by element,
	// so a changed order, a repeated question or a flipped flag fails the test.
	const FAsked Common = { { "APIKeyVQ", true }, { "APIServerVQ", true }, { "AppVersionVQ", false }, { "UseLegacyProtocol", false } };
	FAsked WithCollectorKeys = Common;
	WithCollectorKeys.emplace_back("AppEnvironment", true);
	WithCollectorKeys.emplace_back("UploadType", true);
	struct
	{
		const TCHAR* Legacy;
		bool bExpectedLegacy;
		const FAsked& Expected;
	} Cases[] = {
		{ TEXT("true"), true, Common },
		{ TEXT("false"), false, WithCollectorKeys },
		{ TEXT("0"), false, WithCollectorKeys },
		{ TEXT(""), false, WithCollectorKeys },
	};
	for (const auto& Case : Cases)
	{
		FAsked Asked;
		// The lambda holds references to this round's Asked and Case, so it must not be called
		// after the round ends.
		const auto Answer = FAnalyticsVQ::FConfigDelegate::CreateLambda([&Asked, &Case](const FString& Key, bool bRequired) -> FString {
			Asked.emplace_back(Key.ToUTF8(), bRequired);
			if (Key == TEXT("APIKeyVQ")) { return TEXT("Key"); }
			if (Key == TEXT("UseLegacyProtocol")) { return Case.Legacy; }
			if (Key == TEXT("AppEnvironment")) { return TEXT("env"); }
			// APIServerVQ and UploadType are asked as required yet answered empty here, and a
			// provider is still made: of the required keys, only an empty APIKeyVQ leads to a
			// refusal.
			return FString();
		});
		TSharedPtr<IAnalyticsProviderVQ, ESPMode::ThreadSafe> Provider = Module().CreateAnalyticsProvider(Answer);
		ASSERT_TRUE(Provider.IsValid());
		EXPECT_EQ(Asked, Case.Expected) << FString(Case.Legacy).ToUTF8();
		EXPECT_EQ(Provider->GetConfig().UseLegacyProtocol, Case.bExpectedLegacy);
		// An empty answer for a required collector key takes the provider's default.
		EXPECT_TRUE(Provider->GetConfig().UploadType.Equals(Case.bExpectedLegacy ? TEXT("") : TEXT("vqeventstream")));
		// In the legacy case the field stays empty although the callback would answer "env",
		// because the key is never asked.
		EXPECT_TRUE(Provider->GetConfig().AppEnvironment.Equals(Case.bExpectedLegacy ? TEXT("") : TEXT("env")));
	}
}

TEST_F(FModuleTest, RefusesAnUnboundCallbackAndAnEmptyKey)
{
	FLogCapture Log;
	int32 Asked = 0;
	TSharedPtr<int> Gone = MakeShared<int>(0);
	const auto Dead = FAnalyticsVQ::FConfigDelegate::CreateWeakLambda(Gone, [&Asked](const FString&, bool) { ++Asked; return FString(); });
	// Drops the only strong reference, so the weak lambda counts as unbound from here on, like the
	// default-made delegate below.
	Gone.Reset();
	EXPECT_FALSE(Module().CreateAnalyticsProvider(FAnalyticsVQ::FConfigDelegate()).IsValid());
	EXPECT_FALSE(Module().CreateAnalyticsProvider(Dead).IsValid());
	EXPECT_EQ(Asked, 0);
	EXPECT_EQ(Log.Count(TEXT("LogAnalytics: Warning: CreateAnalyticsProvider called with an unbound delegate")), 2);

	const auto NoKey = FAnalyticsVQ::FConfigDelegate::CreateLambda([&Asked](const FString&, bool) { ++Asked; return FString(); });
	EXPECT_FALSE(Module().CreateAnalyticsProvider(NoKey).IsValid());
	// The empty answer to UseLegacyProtocol selects the collector protocol, so four common keys
	// and two collector keys are asked, 4 + 2 = 6. The missing key is refused only after all of
	// them.
	EXPECT_EQ(Asked, 6);
	EXPECT_EQ(Log.Count(TEXT("LogAnalytics: Warning: CreateAnalyticsProvider config not contain required parameter APIKeyVQ")), 1);
}

TEST_F(FModuleTest, ConfigWithOnlyAKeyGivesIndependentNullProviders)
{
	FAnalyticsVQ::Config Config;
	Config.APIKeyVQ = TEXT("OnlyKey");
	TSharedPtr<IAnalyticsProviderVQ, ESPMode::ThreadSafe> First = Module().CreateAnalyticsProvider(Config);
	TSharedPtr<IAnalyticsProviderVQ, ESPMode::ThreadSafe> Second = Module().CreateAnalyticsProvider(Config);
	ASSERT_TRUE(First.IsValid() && Second.IsValid());
	EXPECT_NE(First.Get(), Second.Get());
	// With a key but no server the provider is valid, yet it turns events away.
	EXPECT_FALSE(First->ShouldRecordEvent(TEXT("Kill")));
	First->SetUserId(TEXT("one"));
	EXPECT_TRUE(Second->GetUserID().IsEmpty());
}

// The factory's provider ticks on the core ticker and binds its completions through its weak
// self-reference.
TEST_F(FModuleTest, FactoryProviderTicksAndHearsItsCompletions)
{
	FTestCollector Collector;
	// The response line awaited at the end is logged only at a high verbosity, so this must be set
	// before the request completes.
	LogAnalytics.SetVerbosity(ELogVerbosity::VeryVerbose);
	FLogCapture Log;
	TSharedPtr<IAnalyticsProviderVQ, ESPMode::ThreadSafe> Provider = Module().CreateAnalyticsProvider(MakeConfig(Collector.BaseUrlText()));
	Provider->RecordEvent(TEXT("Kill"), {});
	// No flush is called: the advanced clock and a single frame must be enough for the ticker to
	// send the cached event.
	Clock->Advance(60.0);
	Frame();
	ASSERT_TRUE(Collector.WaitForRequests(1));
	EXPECT_TRUE(WaitForLog(Log, TEXT("[TestKey] VQ response for [")));
}

TEST_F(FModuleTest, AProgramThatDoesNotLinkTheModuleLoadsAndUsesIt)
{
	FTestCollector Collector;
	FChildProcess Child(TEXT("ModuleLoadChild"), { TEXT("send"), Collector.BaseUrlText() });
	ASSERT_TRUE(Child.IsStarted());
	TArray<FString> Lines;
	FString Line;
	// Reads until no further line comes, so the comparison below covers the child's whole output
	// and an extra line fails it too.
	while (Child.ReadLine(Line, 30.0))
	{
		Lines.Add(Line);
	}
	EXPECT_EQ(Child.Wait(), 0);
	const TArray<FString> Expected = { TEXT("linked=0"), TEXT("http=1"), TEXT("entry=1"), TEXT("own-allocator=1"), TEXT("provider=1"), TEXT("done") };
	EXPECT_EQ(Lines, Expected);
	ASSERT_TRUE(Collector.WaitForRequests(1));
	const FCapturedRequest Request = Collector.Requests()[0];
	EXPECT_EQ(Request.Param("AppID"), "ChildKey");
	const nlohmann::json Payload = nlohmann::json::parse(Request.Body);
	EXPECT_EQ(Payload.at("Events").at(0).at("EventName"), "FromChild");
	// Compared with a number: a payload that quoted the value as "42" would not be equal.
	EXPECT_EQ(Payload.at("Events").at(0).at("Answer"), 42);
}

// A fatal error ends the process, so the load is tried in a child and judged by its output and
// exit status.
TEST_F(FModuleTest, LoadingAModuleThatDoesNotExistIsFatal)
{
	FChildProcess Child(TEXT("ModuleLoadChild"), { TEXT("missing") });
	ASSERT_TRUE(Child.IsStarted());
	bool bNamed = false;
	FString Line;
	while (Child.ReadLine(Line, 30.0))
	{
		EXPECT_FALSE(Line.Equals(TEXT("survived")));
		// Both words must stand on the same line; once seen, the flag stays set while the
		// remaining output is read.
		bNamed = bNamed || (Line.Contains(TEXT("Fatal")) && Line.Contains(TEXT("NoSuchModuleVQ")));
	}
	// An ordinary exit, whatever its code from 0 up, fails here; the child must have been ended
	// abnormally.
	EXPECT_LT(Child.Wait(), 0);
	EXPECT_TRUE(bNamed);
}

TEST_F(FModuleTest, WithoutTheHttpModuleAFlushKeepsItsEvents)
{
	FTestCollector Collector;
	FChildProcess Child(TEXT("ProviderNoHttpChild"), { Collector.BaseUrlText() });
	ASSERT_TRUE(Child.IsStarted());
	FString Line;
	ASSERT_TRUE(Child.ReadLine(Line, 30.0));
	EXPECT_TRUE(Line.Equals(TEXT("flushed-without-http http=0"))) << Line.ToUTF8();
	ASSERT_TRUE(Child.ReadLine(Line, 30.0));
	EXPECT_TRUE(Line.Equals(TEXT("done")));
	EXPECT_EQ(Child.Wait(), 0);

	// Both kept events travel in one payload, and the legacy event recorded without "HTTP" would
	// have shown up as a second request. No wait is needed, as the child blocks until flushed
	// before it exits.
	ASSERT_EQ(Collector.RequestCount(), 1u);
	const nlohmann::json Payload = nlohmann::json::parse(Collector.Requests()[0].Body);
	ASSERT_EQ(Payload.at("Events").size(), 2u);
	EXPECT_EQ(Payload.at("Events").at(0).at("EventName"), "Kept1");
	EXPECT_EQ(Payload.at("Events").at(1).at("EventName"), "Kept2");
}
