// Linked into every test program that carries the module's code itself (the target
// AnalyticsVQLinked: the library's objects, so that a test reaches its private classes). Before
// main it tells the module manager that "AnalyticsVQ" is in this program, so that loading the
// module by name (as the session summary sender does) makes it from these objects and never maps
// libAnalyticsVQ.so beside them: a second copy of the module would have globals of its own.
#include "AnalyticsVQ.h"

namespace
{
	struct FRegisterLinkedModule
	{
		FRegisterLinkedModule()
		{
			FModuleManager::Get().RegisterStaticModule(TEXT("AnalyticsVQ"), []() { return InitializeModule(); });
		}
	} GRegisterLinkedModule;
}
