/*
 * Starts a program with its standard output on a pipe, buffers what it writes, and collects its
 * exit status once. The constructor spawns the child and keeps the pipe's read end; ReadLine and
 * Wait both pull bytes through Drain into Pending, from which ReadLine cuts lines. Wait, IsRunning
 * and the destructor go through Reap, which sets bReaped so that the process id is not waited for
 * or signalled again.
 */
#include "ChildProcess.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace
{
	// The environment of this process with Extra entries replacing those of the same name.
	std::vector<std::string> MergedEnvironment(const TArray<FString>& Extra)
	{
		std::vector<std::string> Result;
		// "TMPDIR=/tmp" gives "TMPDIR"; an entry without '=' gives the whole entry.
		auto NameOf = [](const std::string& Entry) { return Entry.substr(0, Entry.find('=')); };
		std::vector<std::string> ExtraUtf8;
		for (const FString& Entry : Extra)
		{
			ExtraUtf8.push_back(Entry.ToUTF8());
		}
		for (char** Entry = environ; *Entry; ++Entry)
		{
			const std::string Existing(*Entry);
			bool bReplaced = false;
			for (const std::string& Override : ExtraUtf8)
			{
				bReplaced = bReplaced || NameOf(Override) == NameOf(Existing);
			}
			if (!bReplaced)
			{
				Result.push_back(Existing);
			}
		}
		Result.insert(Result.end(), ExtraUtf8.begin(), ExtraUtf8.end());
		return Result;
	}

	// The pointers borrow the strings' own storage, so Texts must stay alive and unchanged while
	// they are used. The closing null is how posix_spawn finds the end of the list.
	std::vector<char*> Pointers(std::vector<std::string>& Texts)
	{
		std::vector<char*> Result;
		for (std::string& Text : Texts)
		{
			Result.push_back(Text.data());
		}
		Result.push_back(nullptr);
		return Result;
	}
}

FString FChildProcess::ExecutablePath(const FString& Name)
{
	std::error_code Error;
	const std::filesystem::path Exe = std::filesystem::read_symlink("/proc/self/exe", Error);
	return FString::FromUTF8((Exe.parent_path() / Name.ToUTF8()).string().c_str());
}

FChildProcess::FChildProcess(const FString& Program, const TArray<FString>& Args, const TArray<FString>& ExtraEnv)
{
	const FString Path = Program.Contains(TEXT("/")) ? Program : ExecutablePath(Program);
	std::vector<std::string> Argv{ Path.ToUTF8() };
	for (const FString& Arg : Args)
	{
		Argv.push_back(Arg.ToUTF8());
	}
	std::vector<std::string> Env = MergedEnvironment(ExtraEnv);
	int Pipe[2];
	// Close-on-exec keeps both pipe ends out of the child, except for the copy that dup2 makes as
	// its standard output.
	if (pipe2(Pipe, O_CLOEXEC) != 0)
	{
		ADD_FAILURE() << "pipe2 failed: " << std::strerror(errno);
		return;
	}
	posix_spawn_file_actions_t Actions;
	posix_spawn_file_actions_init(&Actions);
	posix_spawn_file_actions_adddup2(&Actions, Pipe[1], STDOUT_FILENO);
	pid_t Child = -1;
	const int Error = posix_spawn(&Child, Argv[0].c_str(), &Actions, nullptr, Pointers(Argv).data(), Pointers(Env).data());
	posix_spawn_file_actions_destroy(&Actions);
	// While the parent held this write end, read would never report the end of the output.
	close(Pipe[1]);
	OutputFd = Pipe[0];
	if (Error != 0)
	{
		ADD_FAILURE() << "cannot start " << Argv[0] << ": " << std::strerror(Error);
		bReaped = true;
		return;
	}
	Pid = Child;
}

FChildProcess::~FChildProcess()
{
	if (IsStarted() && !bReaped)
	{
		kill(Pid, SIGKILL);
		Reap(true);
	}
	if (OutputFd >= 0)
	{
		close(OutputFd);
	}
}

bool FChildProcess::ReadLine(FString& Line, double TimeoutSeconds)
{
	const auto Until = std::chrono::steady_clock::now() + std::chrono::duration<double>(TimeoutSeconds);
	for (;;)
	{
		// Buffered lines come first, so they can still be read after the output has ended or with
		// a timeout of zero.
		const size_t NewLine = Pending.find('\n');
		if (NewLine != std::string::npos)
		{
			Line = FString::FromUTF8(Pending.data(), int32(NewLine));
			Pending.erase(0, NewLine + 1);
			return true;
		}
		const auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(Until - std::chrono::steady_clock::now());
		if (OutputFd < 0 || Left.count() <= 0)
		{
			return false;
		}
		Drain(int(std::min<int64>(Left.count(), 100)));
	}
}

void FChildProcess::Drain(int TimeoutMilliseconds)
{
	pollfd Poll{ OutputFd, POLLIN, 0 };
	if (OutputFd < 0 || poll(&Poll, 1, TimeoutMilliseconds) <= 0)
	{
		return;
	}
	char Buffer[4096];
	const ssize_t Read = read(OutputFd, Buffer, sizeof(Buffer));
	if (Read > 0)
	{
		Pending.append(Buffer, size_t(Read));
	}
	else if (Read == 0)
	{
		// A read of zero bytes means every write end is closed; -1 tells ReadLine and Wait that no
		// more will come.
		close(OutputFd);
		OutputFd = -1;
	}
}

bool FChildProcess::Reap(bool bBlock)
{
	if (bReaped || !IsStarted())
	{
		return true;
	}
	int Status = 0;
	pid_t Result;
	do
	{
		Result = waitpid(Pid, &Status, bBlock ? 0 : WNOHANG);
	} while (Result < 0 && errno == EINTR);
	// Only the WNOHANG call returns 0: the child is still running.
	if (Result == 0)
	{
		return false;
	}
	bReaped = true;
	// Exit code 3 gives 3, death by SIGKILL gives -9, and a failed waitpid gives 127.
	ExitResult = Result < 0 ? 127 : WIFEXITED(Status) ? WEXITSTATUS(Status) : WIFSIGNALED(Status) ? -WTERMSIG(Status) : 127;
	return true;
}

int FChildProcess::Wait()
{
	// Keeps reading the output while the child runs, so one that writes much never blocks on a
	// full pipe; once the output has ended, a plain blocking wait.
	while (OutputFd >= 0 && !Reap(false))
	{
		Drain(10);
	}
	Reap(true);
	return ExitResult;
}

bool FChildProcess::Kill(int Signal)
{
	// After reaping, the system may give the same process id to another process, so no signal is
	// sent then.
	return IsStarted() && !bReaped && kill(Pid, Signal) == 0;
}

bool FChildProcess::IsRunning()
{
	return IsStarted() && !Reap(false);
}
