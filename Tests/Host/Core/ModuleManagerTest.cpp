/*
 * Follows modules through loading, startup, shutdown and deletion, both from shared libraries and
 * from factories registered in the process. The module manager is one object for the whole
 * process, so tests unload what an earlier test may have left before they start counting. Library
 * modules are observed through the lines they log, which name the file they came from, and
 * in-process modules through a shared list of events. Failure cases check the logged reason as
 * well as the null result, and fatal or exit behaviour is checked in a child process.
 */
#include "ChildProcess.h"
#include "HostCore.h"
#include "LogCapture.h"
#include "TempDir.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace
{
	// Sets VQ_MODULE_PATH for one test and puts the old value back.
	class FScopedModulePath
	{
	public:
		explicit FScopedModulePath(const std::string& Value)
		{
			if (const char* Old = std::getenv("VQ_MODULE_PATH"))
			{
				// Copied into a string because the pointer from getenv may no longer be valid once
				// setenv has changed the variable.
				Previous = Old;
			}
			setenv("VQ_MODULE_PATH", Value.c_str(), 1);
		}
		~FScopedModulePath()
		{
			if (Previous)
			{
				setenv("VQ_MODULE_PATH", Previous->c_str(), 1);
			}
			else
			{
				unsetenv("VQ_MODULE_PATH");
			}
		}

	private:
		// Empty means the variable was not set, which is kept apart from set to an empty string,
		// so the destructor knows whether to unset it.
		std::optional<std::string> Previous;
	};

	// An in-process module that records what happens to it.
	struct FRecordingModule : public IModuleInterface
	{
		// The optional callback runs inside startup, which lets a test load further modules at
		// that point.
		FRecordingModule(std::vector<std::string>& InEvents, std::string InName, std::function<void()> InOnStartup = {})
			: Events(InEvents), Name(std::move(InName)), OnStartup(std::move(InOnStartup)) {}
		// Recorded separately from shutdown, so the order of the two can be checked.
		~FRecordingModule() override { Events.push_back(Name + " deleted"); }
		void StartupModule() override
		{
			Events.push_back(Name + " startup");
			if (OnStartup)
			{
				OnStartup();
			}
		}
		void ShutdownModule() override { Events.push_back(Name + " shutdown"); }

		// Not owned: the list must outlive the module, whose destructor still writes to it.
		std::vector<std::string>& Events;
		std::string Name;
		std::function<void()> OnStartup;
	};

	std::string TestBinaryDir()
	{
		// The file name is a placeholder; only the directory part of the path is kept.
		return FPaths::GetPath(FChildProcess::ExecutablePath(TEXT("x"))).ToUTF8();
	}
}

TEST(ModuleManagerTest, LoadsAModuleFromASharedLibraryBesideTheExecutable)
{
	FModuleManager& Manager = FModuleManager::Get();
	// If the module were still loaded from before, the load below would not start it again and no
	// start line would be captured.
	Manager.UnloadModule(TEXT("VQTestModule"));
	FLogCapture Log;

	IModuleInterface& Module = FModuleManager::LoadModuleChecked<IModuleInterface>(TEXT("VQTestModule"));
	EXPECT_TRUE(Module.IsGameModule());
	EXPECT_TRUE(Manager.IsModuleLoaded(TEXT("VQTestModule")));
	// Module names are matched without regard to case.
	EXPECT_TRUE(Manager.IsModuleLoaded(TEXT("vqtestmodule")));
	EXPECT_TRUE(Log.Contains(FString::FromUTF8(("VQTestModule started from " + TestBinaryDir() + "/libVQTestModule.so").c_str()))) << Log.Dump();

	// Loaded and started once, however often it is asked for.
	EXPECT_EQ(Manager.LoadModule(TEXT("VQTestModule")), &Module);
	EXPECT_EQ(&FModuleManager::LoadModuleChecked<IModuleInterface>(TEXT("VQTestModule")), &Module);
	// Three loads, one start line.
	EXPECT_EQ(Log.Count(TEXT("VQTestModule started")), 1);

	Manager.UnloadModule(TEXT("VQTestModule"));
	EXPECT_FALSE(Manager.IsModuleLoaded(TEXT("VQTestModule")));
	EXPECT_EQ(Log.Count(TEXT("VQTestModule shut down")), 1);
}

TEST(ModuleManagerTest, SearchesTheModulePathBeforeTheExecutableDirectory)
{
	FTempDir Temp;
	// The same library now exists in two places, so the path in the start line tells which one was
	// picked.
	std::filesystem::copy_file(TestBinaryDir() + "/libVQTestModule.so", Temp.Native(TEXT("libVQTestModule.so")));
	// A missing directory and an empty entry come first; the search has to pass over both and go
	// on to the third.
	FScopedModulePath Path("/nonexistent-vq-dir::" + Temp.Native());
	FModuleManager::Get().UnloadModule(TEXT("VQTestModule"));
	FLogCapture Log;

	ASSERT_NE(FModuleManager::Get().LoadModule(TEXT("VQTestModule")), nullptr);
	EXPECT_TRUE(Log.Contains(FString::FromUTF8(("VQTestModule started from " + Temp.Native() + "/libVQTestModule.so").c_str()))) << Log.Dump();
	FModuleManager::Get().UnloadModule(TEXT("VQTestModule"));
}

TEST(ModuleManagerTest, AModuleThatCannotBeLoadedGivesNullAndAReason)
{
	FTempDir Temp;
	// A file with the right name but the wrong content: it is found, so the failure comes from
	// opening it as a library.
	std::ofstream(Temp.Native(TEXT("libVQBrokenModule.so"))) << "not a shared library";
	FScopedModulePath Path(Temp.Native());
	// Each row fails at a different stage or for a different input: no file, a library without the
	// entry function, an unreadable library, a name with a path in it, and an empty name.
	struct { const TCHAR* Name; const TCHAR* Reason; } Cases[] = {
		{ TEXT("VQNoSuchModule"), TEXT("libVQNoSuchModule.so: cannot open shared object file") },
		{ TEXT("VQNoEntryModule"), TEXT("no InitializeModule entry") },
		{ TEXT("VQBrokenModule"), TEXT("/libVQBrokenModule.so: ") },
		{ TEXT("../VQTestModule"), TEXT("not a valid module name") },
		{ TEXT(""), TEXT("not a valid module name") },
	};
	for (const auto& Case : Cases)
	{
		// A new capture for each row, so a reason logged for one name can't satisfy the next.
		FLogCapture Log;
		EXPECT_EQ(FModuleManager::Get().LoadModule(Case.Name), nullptr) << FString(Case.Name).ToUTF8();
		EXPECT_FALSE(FModuleManager::Get().IsModuleLoaded(Case.Name));
		EXPECT_TRUE(Log.Contains(FString::Printf(TEXT("Module '%s' could not be loaded: "), Case.Name))) << Log.Dump();
		EXPECT_TRUE(Log.Contains(Case.Reason)) << Log.Dump();
	}
}

TEST(ModuleManagerTest, LoadModuleCheckedOfAMissingModuleIsFatal)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_DEATH(FModuleManager::LoadModuleChecked<IModuleInterface>(TEXT("VQNoSuchModule")),
		"LogModuleManager: Fatal: Unable to load module 'VQNoSuchModule': .*libVQNoSuchModule.so: cannot open shared object file");
}

TEST(ModuleManagerTest, InProcessModulesStartOnceAndStopInReverseOrder)
{
	std::vector<std::string> Events;
	FModuleManager& Manager = FModuleManager::Get();
	// Stops modules left by earlier tests, which would otherwise still be loaded when the shutdown
	// order is checked.
	Manager.ShutdownAllModules();
	int32 Made = 0;
	// The counter shows how often a factory ran, apart from how often a module was started.
	Manager.RegisterStaticModule(TEXT("VQStaticDependency"), [&] { ++Made; return new FRecordingModule(Events, "dependency"); });
	// Starting the first module loads its dependency and asks for itself again.
	Manager.RegisterStaticModule(TEXT("VQStaticFirst"), [&] {
		++Made;
		return new FRecordingModule(Events, "first", [&] {
			EXPECT_NE(Manager.LoadModule(TEXT("VQStaticDependency")), nullptr);
			// The module is still inside its own startup here. The call must return the existing
			// object, or loading would recurse without end.
			EXPECT_NE(Manager.LoadModule(TEXT("VQStaticFirst")), nullptr);
		});
	});
	Manager.RegisterStaticModule(TEXT("VQStaticLast"), [&] { ++Made; return new FRecordingModule(Events, "last"); });

	IModuleInterface* First = Manager.LoadModule(TEXT("VQStaticFirst"));
	ASSERT_NE(First, nullptr);
	EXPECT_EQ(Manager.LoadModule(TEXT("VQSTATICFIRST")), First);
	ASSERT_NE(Manager.LoadModule(TEXT("VQStaticLast")), nullptr);
	// One factory call for each of the three modules, despite the repeated requests and the
	// different case.
	EXPECT_EQ(Made, 3);

	Manager.ShutdownAllModules();
	// Shutdown reverses the order in which startups finished, not began. The first module begins
	// before its dependency but finishes after it, so it is stopped while the dependency is still
	// up. Each module is deleted right after its own shutdown, before the next one is stopped.
	const std::vector<std::string> Expected = {
		"first startup", "dependency startup", "last startup",
		"last shutdown", "last deleted", "first shutdown", "first deleted", "dependency shutdown", "dependency deleted",
	};
	EXPECT_EQ(Events, Expected);
	EXPECT_FALSE(Manager.IsModuleLoaded(TEXT("VQStaticFirst")));
}

TEST(ModuleManagerTest, ModulesAreShutDownAtProcessExit)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	// Writes straight to standard error, so its message doesn't depend on logging still working
	// during exit.
	struct FExitModule : public IModuleInterface
	{
		void ShutdownModule() override { std::fprintf(stderr, "exit module shut down\n"); }
	};
	// Nothing unloads the modules here, so the output must come from the exit itself. The library
	// module was loaded last and so is expected first; the pattern in between also accepts line
	// breaks.
	EXPECT_EXIT(
		{
			FModuleManager::Get().RegisterStaticModule(TEXT("VQExitModule"), [] { return new FExitModule; });
			FModuleManager::Get().LoadModule(TEXT("VQExitModule"));
			FModuleManager::LoadModuleChecked<IModuleInterface>(TEXT("VQTestModule"));
			std::exit(0);
		},
		testing::ExitedWithCode(0), "VQTestModule shut down(.|\n)*exit module shut down");
}
