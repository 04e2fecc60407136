// A module in a real shared library, for the module manager's tests. It logs when it starts and
// stops, naming the library file it was loaded from, so a test can tell which copy was found.
// Built once with the entry (libVQTestModule.so) and once without it (libVQNoEntryModule.so).
#include "HostCore.h"

#include <dlfcn.h>

HOST_DEFINE_LOG_CATEGORY_STATIC(LogVQTestModule, Log, VeryVerbose)

namespace
{
	const char* LibraryFile()
	{
		Dl_info Info{};
		return dladdr(reinterpret_cast<void*>(&LibraryFile), &Info) && Info.dli_fname ? Info.dli_fname : "?";
	}

	class FVQTestModule : public IModuleInterface
	{
	public:
		void StartupModule() override { HOST_LOG(LogVQTestModule, Display, TEXT("VQTestModule started from %s"), LibraryFile()); }
		void ShutdownModule() override { HOST_LOG(LogVQTestModule, Display, TEXT("VQTestModule shut down")); }
		bool IsGameModule() const override { return true; }
	};
}

#if !defined(VQ_TEST_MODULE_WITHOUT_ENTRY)
extern "C" __attribute__((visibility("default"))) IModuleInterface* InitializeModule()
{
	return new FVQTestModule;
}
#else
// Keeps the module class referenced so the library without an entry builds the same code.
extern "C" __attribute__((visibility("default"))) IModuleInterface* VQTestModuleWithoutEntry()
{
	return new FVQTestModule;
}
#endif
