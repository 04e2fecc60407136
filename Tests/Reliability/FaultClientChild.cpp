// A host process whose collector fails: FaultClientChild <server url> <alternative domain>
// records six events, each its own payload, sends them, prints "sent", drops its provider while
// the requests are still in flight, prints "dropped" and returns from main, so that the module
// manager shuts the HTTP module down at exit. The HTTP timeouts are 1 s and retries start at once.
#include "AnalyticsVQ.h"
#include "ConsoleManager.h"
#include "HostHttp.h"
#include "IAnalyticsProviderVQ.h"

#include <cstdio>

namespace
{
	void SetConsoleValue(const TCHAR* Name, const TCHAR* Value)
	{
		if (IConsoleVariable* Variable = IConsoleManager::Get().FindConsoleVariable(Name))
		{
			Variable->Set(Value);
		}
	}

	void Say(const char* Line)
	{
		std::printf("%s\n", Line);
		std::fflush(stdout);
	}
}

int main(int ArgCount, char** Args)
{
	if (ArgCount < 3)
	{
		return 2;
	}
	SetConsoleValue(TEXT("Http.ConnectTimeoutSeconds"), TEXT("1"));
	SetConsoleValue(TEXT("Http.TotalTimeoutSeconds"), TEXT("1"));
	SetConsoleValue(TEXT("Http.LowSpeedLimitBytesPerSecond"), TEXT("100"));
	SetConsoleValue(TEXT("Http.LowSpeedTimeSeconds"), TEXT("1"));
	SetConsoleValue(TEXT("Http.RetryBackoffBaseSeconds"), TEXT("0"));
	FModuleManager::Get().LoadModule(TEXT("HTTP"));

	FAnalyticsVQ::Config Config;
	Config.APIKeyVQ = TEXT("FaultChildKey");
	Config.APIServerVQ = FString::FromUTF8(Args[1]);
	Config.AltAPIServersVQ = { FString::FromUTF8(Args[2]) };
	Config.MaximumPayloadSize = 1;
	const FAnalyticsVQ Factory;
	TSharedPtr<IAnalyticsProviderVQ, ESPMode::ThreadSafe> Provider = Factory.CreateAnalyticsProvider(Config);
	if (!Provider)
	{
		return 3;
	}
	for (int32 Index = 0; Index < 6; ++Index)
	{
		Provider->RecordEvent(TEXT("Doomed"), { FAnalyticsEventAttribute(TEXT("Index"), Index) });
	}
	Provider->FlushEvents();
	Say("sent");
	Provider.Reset();
	Say("dropped");
	return 0;
}
