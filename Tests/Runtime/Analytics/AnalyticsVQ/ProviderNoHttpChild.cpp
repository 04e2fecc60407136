// A program in which the host module "HTTP" is not loaded until late, so a flush has no way out:
//   ProviderNoHttpChild <server>
// It caches two events and flushes (which must return and keep them), records a legacy event
// (dropped), then loads "HTTP" and flushes again. Prints one line per step.
#include "AnalyticsProviderVQ.h"

#include <cstdio>

int main(int ArgCount, char** Args)
{
	if (ArgCount < 2)
	{
		return 2;
	}
	FAnalyticsVQ::Config Config;
	Config.APIKeyVQ = TEXT("NoHttpKey");
	Config.APIServerVQ = FString::FromUTF8(Args[1]);
	TSharedRef<FAnalyticsProviderVQ> Provider = MakeShared<FAnalyticsProviderVQ>(Config);
	Config.UseLegacyProtocol = true;
	TSharedRef<FAnalyticsProviderVQ> Legacy = MakeShared<FAnalyticsProviderVQ>(Config);

	Provider->RecordEvent(TEXT("Kept1"), {});
	Provider->RecordEvent(TEXT("Kept2"), {});
	Provider->FlushEvents();
	Legacy->RecordEvent(TEXT("Dropped"), {});
	std::printf("flushed-without-http http=%d\n", FModuleManager::Get().IsModuleLoaded(TEXT("HTTP")) ? 1 : 0);
	std::fflush(stdout);

	FModuleManager::Get().LoadModule(TEXT("HTTP"));
	Provider->BlockUntilFlushed(10.0f);
	Legacy->BlockUntilFlushed(10.0f);
	std::printf("done\n");
	std::fflush(stdout);
	return 0;
}
