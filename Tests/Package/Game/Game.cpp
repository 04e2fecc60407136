// A small game that embeds the module: it loads "AnalyticsVQ" through the module manager, makes a
// provider, plays a short session over a few frames of the core ticker and ends it. The package
// test builds it twice, with the tree added by add_subdirectory and from the installed pkg-config
// file. Prints one line; exits 0 when all it checks holds.
#include "AnalyticsVQ.h"

#include <cstdio>

int main()
{
	FCommandLine::Set(TEXT("-PackageGame"));
	FAnalyticsVQ& Module = FModuleManager::LoadModuleChecked<FAnalyticsVQ>(TEXT("AnalyticsVQ"));

	// Nothing listens on the discard port, so whatever is sent fails at once and stays spooled.
	FAnalyticsVQ::Config Config;
	Config.APIKeyVQ = TEXT("PackageGame");
	Config.APIServerVQ = TEXT("http://127.0.0.1:9/");
	TSharedPtr<IAnalyticsProviderVQ, ESPMode::ThreadSafe> Provider = Module.CreateAnalyticsProvider(Config);
	const bool bProvider = Provider.IsValid();
	bool bSession = false;
	if (bProvider)
	{
		bSession = Provider->StartSession({ FAnalyticsEventAttribute(TEXT("Map"), TEXT("forest")) });
		for (int32 Frame = 0; Frame < 3; ++Frame)
		{
			Provider->RecordEvent(TEXT("Frame"), { FAnalyticsEventAttribute(TEXT("Index"), Frame) });
			++GFrameCounter;
			FTSTicker::GetCoreTicker().Tick(1.0f / 60.0f);
		}
		Provider->EndSession();
		Provider.Reset();
	}

	const bool bOk = bProvider && bSession && FModuleManager::Get().IsModuleLoaded(TEXT("HTTP"));
	std::printf("game: module loaded, provider %s, session %s: %s\n", bProvider ? "made" : "missing",
		bSession ? "played" : "not started", bOk ? "ok" : "FAILED");
	return bOk ? 0 : 1;
}
