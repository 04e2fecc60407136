// Modules: units of code that the host starts and stops as a whole. A module is either registered
// in-process with a factory, or lives in a shared library lib<Name>.so that exports
// extern "C" IModuleInterface* InitializeModule(). The library is searched in the directories of
// the environment variable VQ_MODULE_PATH (colon-separated), then beside the running executable,
// then through the system's library search. A module is made once and started once; modules are
// shut down and deleted in reverse load order, by ShutdownAllModules or at process exit.
//
// Threads: every operation may be called from any thread; one lock serialises them, and a module's
// StartupModule or ShutdownModule may itself load or query other modules.
#pragma once

#include "Delegate.h"
#include "HostString.h"

class HOSTCORE_API IModuleInterface
{
public:
	virtual ~IModuleInterface();
	virtual void StartupModule() {}
	virtual void PreUnloadCallback() {}
	virtual void PostLoadCallback() {}
	virtual void ShutdownModule() {}
	virtual bool SupportsDynamicReloading() { return true; }
	virtual bool SupportsAutomaticShutdown() { return true; }
	virtual bool IsGameModule() const { return false; }
};

class HOSTCORE_API FModuleManager
{
public:
	// The process-wide manager (made on first use, never destroyed).
	static FModuleManager& Get();

	// Returns the loaded module Name, loading and starting it first when needed. A module that
	// cannot be loaded is fatal: the message names the module and the loader's reason.
	template <typename T>
	static T& LoadModuleChecked(const TCHAR* Name)
	{
		return static_cast<T&>(Get().LoadModuleOrFail(Name));
	}

	// Returns the module Name, loading and starting it when needed; null (with a warning) when it
	// cannot be loaded. The manager keeps ownership.
	IModuleInterface* LoadModule(const TCHAR* Name);

	// True once the module has been made and until it is unloaded.
	bool IsModuleLoaded(const TCHAR* Name) const;

	// Makes a module available in-process under Name; it takes precedence over a library of the
	// same name. The factory runs at the first load and returns a new object owned by the manager.
	void RegisterStaticModule(const TCHAR* Name, TFunction<IModuleInterface*()> Factory);

	// Shuts down and deletes the module Name when loaded; its library stays mapped, since objects
	// it made may still be referenced.
	void UnloadModule(const TCHAR* Name);

	// Shuts down and deletes every loaded module, last loaded first.
	void ShutdownAllModules();

	// The loaded module or fatal; the non-template part of LoadModuleChecked.
	IModuleInterface& LoadModuleOrFail(const TCHAR* Name);

private:
	FModuleManager() = default;
	FModuleManager(const FModuleManager&) = delete;
	FModuleManager& operator=(const FModuleManager&) = delete;
};
