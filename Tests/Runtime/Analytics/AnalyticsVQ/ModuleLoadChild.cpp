// A host program that does not link libAnalyticsVQ.so: it reaches the module only through the
// module manager, as an engine that loads plug-ins does.
//   ModuleLoadChild send <server>   load "AnalyticsVQ", make a provider through the factory and send
//                                   one event to <server>; prints what it saw, one fact a line: the
//                                   library's entry is exported, its allocation operators are not
//                                   (so this program keeps its own allocator)
//   ModuleLoadChild missing         load a module that does not exist (fatal); log lines go to
//                                   standard output so the test can read the fatal message
#include "AnalyticsVQ.h"
#include "HostHttp.h"

#include <dlfcn.h>
#include <link.h>

#include <cstdio>
#include <cstring>
#include <string>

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

	// The path under which the module's library is mapped in this process; "" when it is not.
	// (A sanitizer's dlopen searches from its own runtime, so a bare name would not find it.)
	std::string LoadedModulePath()
	{
		std::string Path;
		dl_iterate_phdr(
			[](dl_phdr_info* Info, size_t, void* Out) {
				if (Info->dlpi_name && std::strstr(Info->dlpi_name, "libAnalyticsVQ.so"))
				{
					*static_cast<std::string*>(Out) = Info->dlpi_name;
					return 1;
				}
				return 0;
			},
			&Path);
		return Path;
	}

	// True when Symbol, looked up in Handle, is defined by the module's library file.
	bool InModule(void* Handle, const char* Symbol)
	{
		Dl_info Info{};
		void* Address = dlsym(Handle, Symbol);
		return Address && dladdr(Address, &Info) && Info.dli_fname && std::strstr(Info.dli_fname, "libAnalyticsVQ.so");
	}

	void PrintExports()
	{
		const std::string Path = LoadedModulePath();
		void* Library = Path.empty() ? nullptr : dlopen(Path.c_str(), RTLD_NOW | RTLD_NOLOAD);
		std::printf("entry=%d\n", Library && InModule(Library, "InitializeModule") ? 1 : 0);
		bool bOwnAllocator = Library != nullptr;
		for (const char* Operator : { "_Znwm", "_Znam", "_ZdlPv", "_ZdlPvm", "_ZdaPv", "_ZnwmSt11align_val_t", "_ZdlPvSt11align_val_t" })
		{
			bOwnAllocator = bOwnAllocator && !InModule(Library, Operator) && !InModule(RTLD_DEFAULT, Operator);
		}
		std::printf("own-allocator=%d\n", bOwnAllocator ? 1 : 0);
		if (Library)
		{
			dlclose(Library);
		}
	}

	int Send(const char* Server)
	{
		std::printf("linked=%d\n", LoadedModulePath().empty() ? 0 : 1);
		FAnalyticsVQ& Module = FModuleManager::LoadModuleChecked<FAnalyticsVQ>(TEXT("AnalyticsVQ"));
		std::printf("http=%d\n", FModuleManager::Get().IsModuleLoaded(TEXT("HTTP")) ? 1 : 0);
		PrintExports();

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
