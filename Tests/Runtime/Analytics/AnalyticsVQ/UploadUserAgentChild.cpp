// The User-Agent's comment sets are read once per process, so each case runs in a fresh one:
//   UploadUserAgentChild <server> on|off
// The engine ini (VQ_ENGINE_INI) allows some comments; "off" turns the console variable
// AnalyticsVQ.UserAgentCommentsEnabled off first. It sends one payload, then changes the allowed
// comments in the configuration and the host's default User-Agent (so the provider rebuilds its
// own) and sends a second one. Prints "done" at the end.
#include "AnalyticsProviderVQ.h"
#include "ConfigCache.h"
#include "ConsoleManager.h"

#include <cstdio>
#include <cstring>

int main(int ArgCount, char** Args)
{
	if (ArgCount < 3)
	{
		return 2;
	}
	FModuleManager::Get().LoadModule(TEXT("HTTP"));
	FGenericPlatformHttp::AddDefaultUserAgentProjectComment(TEXT("AllowedComment"));
	FGenericPlatformHttp::AddDefaultUserAgentProjectComment(TEXT("DeniedComment"));
	FGenericPlatformHttp::AddDefaultUserAgentPlatformComment(TEXT("PlatformOk"));
	if (std::strcmp(Args[2], "off") == 0)
	{
		IConsoleManager::Get().FindConsoleVariable(TEXT("AnalyticsVQ.UserAgentCommentsEnabled"))->Set(TEXT("0"));
	}

	FAnalyticsVQ::Config Config;
	Config.APIKeyVQ = TEXT("AgentKey");
	Config.APIServerVQ = FString::FromUTF8(Args[1]);
	TSharedRef<FAnalyticsProviderVQ> Provider = MakeShared<FAnalyticsProviderVQ>(Config);
	Provider->RecordEvent(TEXT("First"), {});
	Provider->FlushEvents();

	GConfig->SetArray(TEXT("Analytics"), TEXT("AllowedUserAgentProjectComments"), { TEXT("AllowedComment"), TEXT("DeniedComment") }, GEngineIni);
	FGenericPlatformHttp::AddDefaultUserAgentProjectComment(TEXT("LaterComment"));
	Provider->RecordEvent(TEXT("Second"), {});
	Provider->BlockUntilFlushed(10.0f);
	std::printf("done\n");
	std::fflush(stdout);
	return 0;
}
