#include "PlatformProcess.h"

#include "Logging.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <pwd.h>
#include <string>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

namespace
{
	// The state letter of /proc/<pid>/stat: the one after the parenthesised command name, which
	// may itself hold spaces and parentheses. 0 when it cannot be read.
	char ProcessState(pid_t Pid)
	{
		const std::string Path = "/proc/" + std::to_string(Pid) + "/stat";
		FILE* File = std::fopen(Path.c_str(), "r");
		if (!File)
		{
			return 0;
		}
		char Buffer[512];
		const size_t Read = std::fread(Buffer, 1, sizeof(Buffer) - 1, File);
		std::fclose(File);
		const std::string Text(Buffer, Read);
		const size_t Close = Text.rfind(')');
		return Close != std::string::npos && Close + 2 < Text.size() ? Text[Close + 2] : 0;
	}

	std::string HomeDir()
	{
		const char* Home = std::getenv("HOME");
		if (Home && *Home)
		{
			return Home;
		}
		std::vector<char> Buffer(16384);
		passwd Entry;
		passwd* Found = nullptr;
		if (getpwuid_r(getuid(), &Entry, Buffer.data(), Buffer.size(), &Found) == 0 && Found && Found->pw_dir)
		{
			return Found->pw_dir;
		}
		return std::string();
	}
}

uint32 FUnixPlatformProcess::GetCurrentProcessId()
{
	return uint32(getpid());
}

bool FUnixPlatformProcess::IsApplicationRunning(uint32 ProcessId)
{
	if (ProcessId == 0 || ProcessId > uint32(INT_MAX))
	{
		return false;
	}
	const pid_t Pid = pid_t(ProcessId);
	if (kill(Pid, 0) != 0 && errno != EPERM)
	{
		return false;
	}
	// kill() still reaches a process that has exited but is not yet reaped.
	const char State = ProcessState(Pid);
	return State != 'Z' && State != 'X';
}

namespace
{
	// $Variable when it names an absolute path, else Fallback under the home directory (under the
	// working directory with no home at all, rather than a shared one like /tmp); with a '/' last.
	FString XdgDir(const char* Variable, const char* Fallback)
	{
		std::string Dir;
		const char* Value = std::getenv(Variable);
		if (Value && Value[0] == '/')
		{
			Dir = Value;
		}
		else
		{
			const std::string Home = HomeDir();
			Dir = Home.empty() ? std::string(Fallback) : Home + "/" + Fallback;
		}
		if (Dir.back() != '/')
		{
			Dir.push_back('/');
		}
		return FString::FromUTF8(Dir.c_str());
	}
}

FString FUnixPlatformProcess::UserSettingsDir()
{
	return XdgDir("XDG_CONFIG_HOME", ".config");
}

FString FUnixPlatformProcess::UserStateDir()
{
	return XdgDir("XDG_STATE_HOME", ".local/state");
}

uint32 FPlatformTLS::GetCurrentThreadId()
{
	// Asked of the kernel on every call: a value cached per thread would go stale in a forked child.
	const uint32 ThreadId = uint32(gettid());
	HOST_CHECKF(ThreadId != 0, TEXT("ThreadId is 0 - reconsider implementation of GetCurrentThreadId() (syscall changed?)"));
	return ThreadId;
}
