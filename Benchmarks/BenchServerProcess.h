// HttpBenchServer (built beside the benchmarks) as a child process: a cpp-httplib server on
// 127.0.0.1 in a process of its own that answers every POST at once with "ok", for benchmarks
// that measure the client's side of HTTP without the costs of a real collector.
//
// Threads: make and destroy it on one thread; BaseUrl and IsRunning on any. Blocking: the
// constructor waits until the server has written its port; the destructor until it has exited.
#pragma once

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

class FBenchServerProcess
{
public:
	// Starts the server; IsRunning tells whether it came up.
	FBenchServerProcess()
	{
		const std::string Program = OwnDirectory() + "/HttpBenchServer";
		int ToChild[2] = { -1, -1 };
		int FromChild[2] = { -1, -1 };
		if (pipe2(ToChild, O_CLOEXEC) != 0 || pipe2(FromChild, O_CLOEXEC) != 0)
		{
			return;
		}
		posix_spawn_file_actions_t Actions;
		posix_spawn_file_actions_init(&Actions);
		posix_spawn_file_actions_adddup2(&Actions, ToChild[0], STDIN_FILENO);
		posix_spawn_file_actions_adddup2(&Actions, FromChild[1], STDOUT_FILENO);
		char* Argv[] = { const_cast<char*>(Program.c_str()), nullptr };
		if (posix_spawn(&Pid, Program.c_str(), &Actions, nullptr, Argv, environ) != 0)
		{
			Pid = -1;
		}
		posix_spawn_file_actions_destroy(&Actions);
		close(ToChild[0]);
		close(FromChild[1]);
		// The child serves until this end closes, even when this program dies without cleaning up.
		InputOfChild = ToChild[1];
		Port = ReadPort(FromChild[0]);
		close(FromChild[0]);
		if (Port <= 0)
		{
			std::fprintf(stderr, "%s did not start\n", Program.c_str());
		}
	}
	// Stops the server and waits for it.
	~FBenchServerProcess()
	{
		if (Pid > 0)
		{
			kill(Pid, SIGTERM);
			close(InputOfChild);
			int Status = 0;
			waitpid(Pid, &Status, 0);
		}
	}
	FBenchServerProcess(const FBenchServerProcess&) = delete;
	FBenchServerProcess& operator=(const FBenchServerProcess&) = delete;

	bool IsRunning() const { return Port > 0; }
	// "http://127.0.0.1:<port>/".
	std::string BaseUrl() const { return "http://127.0.0.1:" + std::to_string(Port) + "/"; }

private:
	static std::string OwnDirectory()
	{
		char Path[4096] = {};
		const ssize_t Length = readlink("/proc/self/exe", Path, sizeof(Path) - 1);
		std::string Self(Path, size_t(std::max<ssize_t>(Length, 0)));
		return Self.substr(0, Self.rfind('/'));
	}
	static int ReadPort(int Input)
	{
		std::string Line;
		char Char = 0;
		while (read(Input, &Char, 1) == 1 && Char != '\n')
		{
			Line += Char;
		}
		return Line.empty() ? 0 : std::atoi(Line.c_str());
	}

	pid_t Pid = -1;
	int InputOfChild = -1;
	int Port = 0;
};
