/*
 * Spawns a program with its standard output on a pipe, and offers timed reads of its lines and
 * timed waits for its end. ReadLine collects bytes in Pending and hands them out line by line.
 * Wait polls TryWait, the one place where the child is reaped and its result stored. Once that has
 * happened the process id is neither waited for nor signalled again, as the system may give it to
 * another process.
 */
#include "DemoChildProcess.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace
{
	using FClock = std::chrono::steady_clock;

	FClock::time_point After(double Seconds)
	{
		return FClock::now() + std::chrono::duration_cast<FClock::duration>(std::chrono::duration<double>(Seconds));
	}
}

std::string FDemoChildProcess::SelfPath()
{
	char Path[PATH_MAX];
	// readlink adds no terminating zero, so the string is built from the returned length.
	const ssize_t Length = readlink("/proc/self/exe", Path, sizeof(Path) - 1);
	return Length > 0 ? std::string(Path, size_t(Length)) : std::string();
}

std::string FDemoChildProcess::SiblingPath(const std::string& Name)
{
	const std::string Self = SelfPath();
	const size_t Slash = Self.rfind('/');
	// For "/opt/demo/vq-demo" the directory part is "/opt/demo/"; with no slash at all the bare
	// name is returned.
	return Slash == std::string::npos ? Name : Self.substr(0, Slash + 1) + Name;
}

FDemoChildProcess::FDemoChildProcess(const std::vector<std::string>& Args)
	: FDemoChildProcess(SelfPath(), Args)
{
}

FDemoChildProcess::FDemoChildProcess(const std::string& Program, const std::vector<std::string>& Args)
{
	int Pipe[2];
	// Close-on-exec keeps both pipe ends out of spawned programs. The copy that dup2 puts on
	// standard output does not carry the flag, so the child keeps just that one.
	if (Program.empty() || pipe2(Pipe, O_CLOEXEC) != 0)
	{
		return;
	}
	std::vector<char*> Argv;
	// posix_spawn wants non-const pointers. They point into Program and Args, which outlive the
	// call.
	Argv.push_back(const_cast<char*>(Program.c_str()));
	for (const std::string& Arg : Args)
	{
		Argv.push_back(const_cast<char*>(Arg.c_str()));
	}
	Argv.push_back(nullptr);

	posix_spawn_file_actions_t Actions;
	posix_spawn_file_actions_init(&Actions);
	posix_spawn_file_actions_adddup2(&Actions, Pipe[1], STDOUT_FILENO);
	const int Error = posix_spawn(&Pid, Program.c_str(), &Actions, nullptr, Argv.data(), environ);
	posix_spawn_file_actions_destroy(&Actions);
	// The parent must give up its write end, or reading would never see the end of the output
	// after the child exits.
	close(Pipe[1]);
	if (Error != 0)
	{
		Pid = -1;
		close(Pipe[0]);
		return;
	}
	OutputFd = Pipe[0];
}

FDemoChildProcess::~FDemoChildProcess()
{
	int Ignored = 0;
	if (IsStarted() && !TryWait(Ignored))
	{
		Kill(SIGKILL);
		Wait(10.0, Ignored);
	}
	if (OutputFd >= 0)
	{
		close(OutputFd);
	}
}

bool FDemoChildProcess::ReadLine(std::string& OutLine, double TimeoutSeconds)
{
	const FClock::time_point End = After(TimeoutSeconds);
	for (;;)
	{
		// Buffered lines come first, so they are still returned after the pipe has closed. A last
		// piece without a newline is never returned.
		const size_t NewLine = Pending.find('\n');
		if (NewLine != std::string::npos)
		{
			OutLine = Pending.substr(0, NewLine);
			Pending.erase(0, NewLine + 1);
			return true;
		}
		const auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(End - FClock::now()).count();
		if (OutputFd < 0 || Left <= 0)
		{
			return false;
		}
		pollfd Poll{ OutputFd, POLLIN, 0 };
		// A timeout or an interrupted poll goes round again, where the remaining time decides.
		if (poll(&Poll, 1, int(Left)) <= 0)
		{
			continue;
		}
		char Buffer[4096];
		const ssize_t Count = read(OutputFd, Buffer, sizeof(Buffer));
		if (Count > 0)
		{
			Pending.append(Buffer, size_t(Count));
		}
		else if (Count == 0 || errno != EINTR)
		{
			// End of output or a real read error; the descriptor of -1 makes later calls return
			// false once no full line is buffered.
			close(OutputFd);
			OutputFd = -1;
		}
	}
}

bool FDemoChildProcess::TryWait(int& OutResult)
{
	if (!bReaped && IsStarted())
	{
		int Status = 0;
		if (waitpid(Pid, &Status, WNOHANG) != Pid)
		{
			return false;
		}
		bReaped = true;
		// Exit code 3 gives 3, and a child ended by SIGKILL (9) gives -9.
		Result = WIFEXITED(Status) ? WEXITSTATUS(Status) : WIFSIGNALED(Status) ? -WTERMSIG(Status) : 127;
	}
	OutResult = Result;
	return true;
}

bool FDemoChildProcess::Wait(double TimeoutSeconds, int& OutResult)
{
	const FClock::time_point End = After(TimeoutSeconds);
	while (!TryWait(OutResult))
	{
		// Checked after TryWait, so a timeout of 0 still looks once.
		if (FClock::now() >= End)
		{
			return false;
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	}
	return true;
}

bool FDemoChildProcess::Kill(int Signal)
{
	return IsStarted() && !bReaped && kill(Pid, Signal) == 0;
}
