/*
 * Loads modules by name, either from a registered factory or from a shared library, and shuts them
 * down in reverse of the order in which they finished starting. A load goes through Load to
 * LoadLocked, which returns a module already listed, or makes one, lists it and starts it. The
 * registry's lock is held throughout, also while module code runs, so other threads wait until a
 * startup or shutdown has ended. The manager owns the modules and deletes them after
 * ShutdownModule.
 */
#include "ModuleManager.h"

#include "Containers.h"
#include "HostMutex.h"
#include "Logging.h"

#include <algorithm>
#include <cstdlib>
#include <dlfcn.h>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

HOST_DEFINE_LOG_CATEGORY_STATIC(LogModuleManager, Log, VeryVerbose)

IModuleInterface::~IModuleInterface() = default;

namespace
{
	struct FLoadedModule
	{
		FString Name;
		IModuleInterface* Module = nullptr;
		// False while StartupModule is still running; UnloadModule leaves such a module alone.
		bool bStarted = false;
	};

	struct FModuleRegistry
	{
		// Recursive, because factories, StartupModule and ShutdownModule run with it held and may
		// call the manager again on the same thread.
		FRecursiveMutex Lock;
		TMap<FString, TFunction<IModuleInterface*()>> Factories GUARDED_BY(Lock);
		// Load order: a module moves to the end once its StartupModule has returned, so modules it
		// loaded while starting come before it and are shut down after it.
		std::vector<FLoadedModule> Loaded GUARDED_BY(Lock);
	};

	FModuleRegistry& Registry()
	{
		// Never destroyed: the exit hook and static destructors of other libraries may use it.
		static FModuleRegistry* Instance = new FModuleRegistry;
		return *Instance;
	}

	FLoadedModule* FindLoaded(FModuleRegistry& R, const FString& Name) REQUIRES(R.Lock)
	{
		for (FLoadedModule& Entry : R.Loaded)
		{
			if (Entry.Name == Name)
			{
				return &Entry;
			}
		}
		return nullptr;
	}

	// Registered once for every completed load. The first run empties the list, and later runs
	// find nothing to do unless a module was loaded in between.
	void ShutdownAtExit()
	{
		FModuleManager::Get().ShutdownAllModules();
	}

	std::string ExecutableDir()
	{
		std::error_code Error;
		const std::filesystem::path Exe = std::filesystem::read_symlink("/proc/self/exe", Error);
		return Error ? std::string() : Exe.parent_path().string();
	}

	std::vector<std::string> SearchDirs()
	{
		std::vector<std::string> Dirs;
		if (const char* Path = std::getenv("VQ_MODULE_PATH"))
		{
			std::string Rest(Path);
			size_t Start = 0;
			// With "a::b" the pieces start at 0, 2 and 3: "a" is kept, the empty piece is skipped
			// and "b" ends at the size, as min turns npos into 4. Start then becomes 5 and the
			// loop ends.
			while (Start <= Rest.size())
			{
				const size_t Colon = std::min(Rest.find(':', Start), Rest.size());
				if (Colon > Start)
				{
					Dirs.push_back(Rest.substr(Start, Colon - Start));
				}
				Start = Colon + 1;
			}
		}
		const std::string ExeDir = ExecutableDir();
		if (!ExeDir.empty())
		{
			Dirs.push_back(ExeDir);
		}
		return Dirs;
	}

	FString LastDlError()
	{
		// dlerror clears the message as it returns it, so it is called once and the result kept.
		const char* Error = dlerror();
		return FString::FromUTF8(Error ? Error : "unknown error");
	}

	// Opens lib<Name>.so from the search directories, then through the system search. A library
	// that exists but fails to open is remembered in OutReason, and the search goes on.
	void* OpenLibrary(const FString& Name, FString& OutReason)
	{
		const std::string File = "lib" + Name.ToUTF8() + ".so";
		for (const std::string& Dir : SearchDirs())
		{
			const std::string Path = Dir + "/" + File;
			if (access(Path.c_str(), F_OK) != 0)
			{
				continue;
			}
			// RTLD_NOW makes unresolved functions fail here, where the search can go on, rather
			// than at their first call. RTLD_LOCAL keeps the library's symbols from resolving
			// those of libraries loaded later.
			if (void* Handle = dlopen(Path.c_str(), RTLD_NOW | RTLD_LOCAL))
			{
				return Handle;
			}
			OutReason += LastDlError() + TEXT("; ");
		}
		if (void* Handle = dlopen(File.c_str(), RTLD_NOW | RTLD_LOCAL))
		{
			return Handle;
		}
		OutReason += LastDlError();
		return nullptr;
	}

	IModuleInterface* MakeFromLibrary(const FString& Name, FString& OutReason)
	{
		void* Handle = OpenLibrary(Name, OutReason);
		if (!Handle)
		{
			return nullptr;
		}
		using FInitialize = IModuleInterface* (*)();
		// Drops any older error, so that LastDlError below reports on this dlsym call.
		dlerror();
		auto Initialize = reinterpret_cast<FInitialize>(dlsym(Handle, "InitializeModule"));
		if (!Initialize)
		{
			// Assigned rather than appended: failures from directories searched before the library
			// opened no longer matter.
			OutReason = TEXT("no InitializeModule entry: ") + LastDlError();
			return nullptr;
		}
		IModuleInterface* Module = Initialize();
		if (!Module)
		{
			OutReason = TEXT("InitializeModule returned no module");
		}
		// The library stays mapped for the life of the process, even when it gave no module.
		return Module;
	}

	bool IsValidModuleName(const FString& Name)
	{
		// dlopen takes a name with a slash as a path instead of searching for it, and an embedded
		// null would cut the file name short.
		return !Name.IsEmpty() && !Name.Contains(TEXT("/")) && Name.Find(FString(u"\0", 1)) == INDEX_NONE;
	}

	IModuleInterface* LoadLocked(FModuleRegistry& R, const FString& Name, FString& OutReason) REQUIRES(R.Lock)
	{
		// Also finds a module whose StartupModule is still running, so two modules that load each
		// other while starting do not recurse without end.
		if (FLoadedModule* Entry = FindLoaded(R, Name))
		{
			return Entry->Module;
		}
		if (!IsValidModuleName(Name))
		{
			OutReason = TEXT("not a valid module name");
			return nullptr;
		}
		IModuleInterface* Module = nullptr;
		// A registered factory takes precedence; if it gives no module, no library is tried in its
		// place.
		if (const TFunction<IModuleInterface*()>* Factory = R.Factories.Find(Name))
		{
			Module = (*Factory) ? (*Factory)() : nullptr;
			if (!Module)
			{
				OutReason = TEXT("its factory returned no module");
			}
		}
		else
		{
			Module = MakeFromLibrary(Name, OutReason);
		}
		if (!Module)
		{
			return nullptr;
		}
		// Listed before it starts, so that nested loads of the same name find it. If A loads B
		// while starting, the list goes from A to A, B and ends as B, A.
		R.Loaded.push_back(FLoadedModule{ Name, Module, false });
		Module->StartupModule();
		// Looked up afresh by pointer, because nested loads and unloads may have moved the entries
		// during StartupModule.
		std::erase_if(R.Loaded, [Module](const FLoadedModule& E) { return E.Module == Module; });
		R.Loaded.push_back(FLoadedModule{ Name, Module, true });
		// Registered after the library's own static objects, so it runs before they are destroyed.
		std::atexit(ShutdownAtExit);
		return Module;
	}

	// LoadLocked under the registry's lock.
	IModuleInterface* Load(const TCHAR* Name, FString& OutReason)
	{
		FModuleRegistry& R = Registry();
		const FRecursiveScopeLock Guard(R.Lock);
		return LoadLocked(R, FString(Name), OutReason);
	}

	void ShutdownAndDelete(IModuleInterface* Module)
	{
		// Callers take the entry off the list first, so a nested call from ShutdownModule cannot
		// reach this module and delete it twice.
		Module->ShutdownModule();
		delete Module;
	}
}

FModuleManager& FModuleManager::Get()
{
	static FModuleManager* Instance = new FModuleManager;
	return *Instance;
}

IModuleInterface* FModuleManager::LoadModule(const TCHAR* Name)
{
	FString Reason;
	IModuleInterface* Module = Load(Name, Reason);
	if (!Module)
	{
		HOST_LOG(LogModuleManager, Warning, TEXT("Module '%s' could not be loaded: %s"), Name, *Reason);
	}
	return Module;
}

IModuleInterface& FModuleManager::LoadModuleOrFail(const TCHAR* Name)
{
	FString Reason;
	IModuleInterface* Module = Load(Name, Reason);
	if (!Module)
	{
		// The dereference below relies on a Fatal message not returning.
		HOST_LOG(LogModuleManager, Fatal, TEXT("Unable to load module '%s': %s"), Name, *Reason);
	}
	return *Module;
}

bool FModuleManager::IsModuleLoaded(const TCHAR* Name) const
{
	FModuleRegistry& R = Registry();
	const FRecursiveScopeLock Guard(R.Lock);
	return FindLoaded(R, FString(Name)) != nullptr;
}

void FModuleManager::RegisterStaticModule(const TCHAR* Name, TFunction<IModuleInterface*()> Factory)
{
	FModuleRegistry& R = Registry();
	const FRecursiveScopeLock Guard(R.Lock);
	R.Factories.Add(FString(Name), std::move(Factory));
}

void FModuleManager::UnloadModule(const TCHAR* Name)
{
	FModuleRegistry& R = Registry();
	const FRecursiveScopeLock Guard(R.Lock);
	FLoadedModule* Entry = FindLoaded(R, FString(Name));
	if (!Entry || !Entry->bStarted)
	{
		return;
	}
	// Copied out first, because erasing the entry invalidates Entry.
	IModuleInterface* Module = Entry->Module;
	std::erase_if(R.Loaded, [Module](const FLoadedModule& E) { return E.Module == Module; });
	ShutdownAndDelete(Module);
}

void FModuleManager::ShutdownAllModules()
{
	FModuleRegistry& R = Registry();
	const FRecursiveScopeLock Guard(R.Lock);
	// One at a time from the end: a module's ShutdownModule may unload or load others.
	while (!R.Loaded.empty())
	{
		IModuleInterface* Module = R.Loaded.back().Module;
		R.Loaded.pop_back();
		ShutdownAndDelete(Module);
	}
}
