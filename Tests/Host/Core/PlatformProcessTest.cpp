#include "ChildProcess.h"
#include "HostCore.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <optional>
#include <set>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
	// Sets or clears one environment variable for a scope.
	class FScopedEnv
	{
	public:
		FScopedEnv(const char* InName, const char* Value) : Name(InName)
		{
			if (const char* Old = std::getenv(Name))
			{
				Previous = Old;
			}
			Value ? setenv(Name, Value, 1) : unsetenv(Name);
		}
		~FScopedEnv() { Previous ? setenv(Name, Previous->c_str(), 1) : unsetenv(Name); }

	private:
		const char* Name;
		std::optional<std::string> Previous;
	};
}

TEST(PlatformProcessTest, TellsWhetherAProcessRuns)
{
	EXPECT_EQ(FPlatformProcess::GetCurrentProcessId(), uint32(getpid()));
	EXPECT_TRUE(FPlatformProcess::IsApplicationRunning(FPlatformProcess::GetCurrentProcessId()));
	EXPECT_TRUE(FPlatformProcess::IsApplicationRunning(1));  // init
	// 0 and ids that would turn negative as a pid_t address process groups in kill(): never running.
	for (const uint32 Id : { 0u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu })
	{
		EXPECT_FALSE(FPlatformProcess::IsApplicationRunning(Id)) << Id;
	}

	// Any program that stays up until killed will do; this one takes a lock of its own.
	const FString LockName = FString::Printf(TEXT("VQProcessTest_%u"), FPlatformProcess::GetCurrentProcessId());
	FChildProcess Child(TEXT("LockHolderChild"), { LockName });
	FString Line;
	ASSERT_TRUE(Child.ReadLine(Line));
	const uint32 ChildId = uint32(Child.GetPid());
	EXPECT_TRUE(FPlatformProcess::IsApplicationRunning(ChildId));
	// Killed but not yet reaped by its parent: it has ended all the same.
	ASSERT_EQ(kill(Child.GetPid(), SIGKILL), 0);
	siginfo_t Info;
	ASSERT_EQ(waitid(P_PID, id_t(ChildId), &Info, WEXITED | WNOWAIT), 0);
	EXPECT_FALSE(FPlatformProcess::IsApplicationRunning(ChildId));
	EXPECT_EQ(Child.Wait(), -SIGKILL);
	EXPECT_FALSE(FPlatformProcess::IsApplicationRunning(ChildId));
	unlink(FUnixSystemWideCriticalSection::GetLockFilePath(LockName).ToUTF8().c_str());
}

TEST(PlatformProcessTest, UserSettingsDirFollowsXdgRules)
{
	struct { const char* ConfigHome; const char* Home; const char* Expected; } Cases[] = {
		{ "/xdg/config", "/home/u", "/xdg/config/" },
		{ "/xdg/config/", "/home/u", "/xdg/config/" },
		{ "relative/config", "/home/u", "/home/u/.config/" },  // relative values are ignored
		{ "", "/home/u", "/home/u/.config/" },
		{ nullptr, "/home/u", "/home/u/.config/" },
	};
	for (const auto& Case : Cases)
	{
		FScopedEnv ConfigHome("XDG_CONFIG_HOME", Case.ConfigHome);
		FScopedEnv Home("HOME", Case.Home);
		EXPECT_EQ(FPlatformProcess::UserSettingsDir().ToUTF8(), Case.Expected) << (Case.ConfigHome ? Case.ConfigHome : "(unset)");
	}
	FScopedEnv ConfigHome("XDG_CONFIG_HOME", nullptr);
	FScopedEnv Home("HOME", nullptr);
	const std::string FromPasswd = FPlatformProcess::UserSettingsDir().ToUTF8();
	EXPECT_TRUE(FromPasswd.ends_with("/.config/")) << FromPasswd;
}

TEST(PlatformProcessTest, ThreadIdsAreKernelIdsAndDistinct)
{
	const uint32 Main = FPlatformTLS::GetCurrentThreadId();
	EXPECT_EQ(Main, uint32(getpid()));  // the main thread's id is the process id
	std::set<uint32> Ids{ Main };
	std::vector<std::thread> Threads;
	std::vector<uint32> Seen(4);
	for (size_t Index = 0; Index < Seen.size(); ++Index)
	{
		Threads.emplace_back([&Seen, Index] { Seen[Index] = FPlatformTLS::GetCurrentThreadId(); });
	}
	for (std::thread& Thread : Threads)
	{
		Thread.join();
	}
	for (const uint32 Id : Seen)
	{
		EXPECT_NE(Id, 0u);
		Ids.insert(Id);
	}
	EXPECT_EQ(Ids.size(), 5u);
}
