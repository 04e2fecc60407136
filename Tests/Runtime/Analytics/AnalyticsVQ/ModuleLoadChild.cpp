// A host program that does not link libAnalyticsVQ.so: it reaches the module only through the
// module manager, as an engine that loads plug-ins does.
//   ModuleLoadChild send <server>   load "AnalyticsVQ", make a provider through the factory and send
//                                   one event to <server>; prints what it saw, one fact a line
//   ModuleLoadChild missing         load a module that does not exist (fatal); log lines go to
//                                   standard output so the test can read the fatal message
#include "AnalyticsVQ.h"
#include "HostHttp.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstring>

namespace
{
	struct FStdoutDevice : FOutputDevice
	{
		void Serialize(const TCHAR* Message, ELogVerbosity::Type Verbosity, const FString& Category) override
		{
			std::printf("%s\n", HostLog::FormatLine(Category, Verbosity, FString(Message)).ToUTF8().c_str());
			std::fflush(stdout);
		}
	};

	int Send(const char* Server)
	{
		std::printf("linked=%d\n", dlopen("libAnalyticsVQ.so", RTLD_NOW | RTLD_NOLOAD) != nullptr ? 1 : 0);
		FAnalyticsVQ& Module = FModuleManager::LoadModuleChecked<FAnalyticsVQ>(TEXT("AnalyticsVQ"));
		std::printf("http=%d\n", FModuleManager::Get().IsModuleLoaded(TEXT("HTTP")) ? 1 : 0);

		FAnalyticsVQ::Config Config;
		Config.APIKeyVQ = TEXT("ChildKey");
		Config.APIServerVQ = FString::FromUTF8(Server);
		TSharedPtr<IAnalyticsProviderVQ, ESPMode::ThreadSafe> Provider = Module.CreateAnalyticsProvider(Config);
		std::printf("provider=%d\n", Provider.IsValid() ? 1 : 0);
		Provider->RecordEvent(TEXT("FromChild"), { FAnalyticsEventAttribute(TEXT("Answer"), 42) });
		Provider->BlockUntilFlushed(10.0f);
		Provider.Reset();
		std::printf("done\n");
		std::fflush(stdout);
		return 0;
	}
}

int main(int ArgCount, char** Args)
{
	if (ArgCount >= 3 && std::strcmp(Args[1], "send") == 0)
	{
		return Send(Args[2]);
	}
	if (ArgCount >= 2 && std::strcmp(Args[1], "missing") == 0)
	{
		static FStdoutDevice Device;
		HostLog::AddOutputDevice(&Device);
		FModuleManager::LoadModuleChecked<IModuleInterface>(TEXT("NoSuchModuleVQ"));
		std::printf("survived\n");
		return 0;
	}
	return 2;
}
