/*
 * Holds both sides of the child processes. The seed and herd children each make a provider, record
 * events with it and print its delivery counters as one line on standard output. In the simulator,
 * FHerdProcess starts the same executable again with that output on a pipe, and Finish reads the
 * pipe to its end, reaps the child and returns the last line. The end of the pipe is the sign that
 * a child is done, so the handling of its descriptors matters as much as that of the process id.
 */
#include "HerdChild.h"

#include "AnalyticsProviderVQDelivery.h"
#include "AnalyticsVQ.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <fcntl.h>
#include <iostream>
#include <poll.h>
#include <random>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace
{
	using FClock = std::chrono::steady_clock;

	constexpr const TCHAR* AppId = TEXT("HerdSim");
	constexpr auto TickPeriod = std::chrono::microseconds(16667);
	constexpr auto LiveEventPeriod = std::chrono::milliseconds(500);
	// A herd child quits by itself after this, whatever happens to the simulator.
	constexpr auto HerdChildLimit = std::chrono::seconds(240);

	// Set from a signal handler, where little more than a lock-free atomic store is allowed.
	std::atomic<bool> bStopRequested{ false };

	TSharedPtr<IAnalyticsProviderVQ> MakeProvider(const FHerdOptions& Options, double FlushSeconds)
	{
		LogAnalytics.SetVerbosity(ELogVerbosity::Error);
		FAnalyticsVQ::Config Config;
		Config.APIKeyVQ = AppId;
		Config.APIServerVQ = FString::FromUTF8(Options.Url.c_str());
		Config.FlushIntervalSeconds = float(FlushSeconds);
		TSharedPtr<IAnalyticsProviderVQ> Provider = FModuleManager::LoadModuleChecked<FAnalyticsVQ>(TEXT("AnalyticsVQ")).CreateAnalyticsProvider(Config);
		if (Provider.IsValid())
		{
			Provider->SetUserId(FString::Printf(TEXT("herd-%d"), Options.Index));
			Provider->SetSessionID(FGuid::NewGuid().ToString(EGuidFormats::DigitsWithHyphensInBraces));
		}
		return Provider;
	}

	// Must stay a single line, because Finish hands back only the last line of the output.
	std::string StatsLine(const FAnalyticsDeliveryStats& Stats)
	{
		return "stats delivered=" + std::to_string(Stats.DeliveredEvents) + " resent=" + std::to_string(Stats.ResentEvents)
			+ " failed=" + std::to_string(Stats.FailedRequests) + " retried=" + std::to_string(Stats.RetriedRequests)
			+ " dropped=" + std::to_string(Stats.DroppedEvents) + " risks=" + std::to_string(Stats.DuplicateRisks)
			+ " spooled=" + std::to_string(Stats.SpooledEvents) + " recorded=" + std::to_string(Stats.RecordedEvents);
	}
}

int RunSeedChild(const FHerdOptions& Options)
{
	// With an interval of an hour, the explicit FlushEvents after each inner loop decides where
	// one payload ends and the next begins.
	TSharedPtr<IAnalyticsProviderVQ> Provider = MakeProvider(Options, 3600.0);
	if (!Provider.IsValid())
	{
		return 1;
	}
	for (int32_t Payload = 0; Payload < Options.Payloads; ++Payload)
	{
		for (int32_t Event = 0; Event < Options.Events; ++Event)
		{
			Provider->RecordEvent(FString(TEXT("Herd.Seeded")), { FAnalyticsEventAttribute(TEXT("Payload"), Payload), FAnalyticsEventAttribute(TEXT("Event"), Event) });
		}
		Provider->FlushEvents();
	}
	// Long enough for the refused connections to complete, short of the first backoff.
	Provider->BlockUntilFlushed(0.5f);
	const FAnalyticsDeliveryStats Stats = GetAnalyticsDeliveryStats(*Provider);
	std::cout << StatsLine(Stats) << std::endl;
	Provider.Reset();
	// Three payloads of four events must leave 12 events in the spool. The factors are widened
	// first so that the product cannot overflow 32 bits.
	return Stats.SpooledEvents == uint64_t(Options.Payloads) * uint64_t(Options.Events) ? 0 : 1;
}

int RunHerdChild(const FHerdOptions& Options)
{
	// The handler only sets the flag, which the loop reads once per tick. A SIGTERM during the
	// random sleep below skips the loop, and the counters are still printed.
	std::signal(SIGTERM, [](int) { bStopRequested.store(true); });
	// Players do not all start their game in the same second: each child starts within one flush
	// interval, so the live payloads of the children do not go out in step.
	std::minstd_rand Random{ uint32_t(getpid()) };
	std::this_thread::sleep_for(std::chrono::duration<double>(std::uniform_real_distribution<double>(0.0, Options.LiveFlushSeconds)(Random)));
	TSharedPtr<IAnalyticsProviderVQ> Provider = MakeProvider(Options, Options.LiveFlushSeconds);
	if (!Provider.IsValid())
	{
		return 1;
	}
	const FClock::time_point Limit = FClock::now() + HerdChildLimit;
	FClock::time_point NextTick = FClock::now();
	FClock::time_point NextLive = NextTick;
	int32_t Live = 0;
	while (!bStopRequested.load() && FClock::now() < Limit)
	{
		// At most one live event per tick: after a stall of two seconds, the four overdue events
		// go out on successive ticks.
		if (FClock::now() >= NextLive)
		{
			Provider->RecordEvent(FString(TEXT("Herd.Live")), { FAnalyticsEventAttribute(TEXT("N"), Live++) });
			NextLive += LiveEventPeriod;
		}
		++GFrameCounter;
		FTSTicker::GetCoreTicker().Tick(1.0f / 60.0f);
		// Advances from the planned time, not from now, so oversleeping does not add up. After a
		// stall the loop ticks without sleeping until it has caught up.
		NextTick += TickPeriod;
		std::this_thread::sleep_until(NextTick);
	}
	std::cout << StatsLine(GetAnalyticsDeliveryStats(*Provider)) << std::endl;
	Provider.Reset();
	return 0;
}

// Every failure returns with Pid at -1 and OutputFd at -1, so IsStarted is false and the
// destructor has nothing to release.
FHerdProcess::FHerdProcess(const std::vector<std::string>& Args, const std::string& StateDir)
{
	char Self[PATH_MAX];
	// readlink writes no terminator, so the path is built from Length.
	const ssize_t Length = readlink("/proc/self/exe", Self, sizeof(Self) - 1);
	int Pipe[2];
	// Close-on-exec keeps the pipe out of children started later; one holding a copy of the write
	// end would keep Finish from seeing the end of the output. The copy that dup2 makes as the
	// child's standard output does not carry the flag.
	if (Length <= 0 || pipe2(Pipe, O_CLOEXEC) != 0)
	{
		return;
	}
	const std::string Program(Self, size_t(Length));
	// The array points into Program and Args, which must outlive the spawn call.
	std::vector<char*> Argv{ const_cast<char*>(Program.c_str()) };
	for (const std::string& Arg : Args)
	{
		Argv.push_back(const_cast<char*>(Arg.c_str()));
	}
	Argv.push_back(nullptr);
	const std::string StateVariable = "XDG_STATE_HOME=" + StateDir;
	std::vector<char*> Env{ const_cast<char*>(StateVariable.c_str()) };
	for (char** Variable = environ; *Variable; ++Variable)
	{
		// The inherited value is left out so that the child finds just one XDG_STATE_HOME.
		if (std::string(*Variable).rfind("XDG_STATE_HOME=", 0) != 0)
		{
			Env.push_back(*Variable);
		}
	}
	Env.push_back(nullptr);
	posix_spawn_file_actions_t Actions;
	posix_spawn_file_actions_init(&Actions);
	posix_spawn_file_actions_adddup2(&Actions, Pipe[1], STDOUT_FILENO);
	posix_spawn_file_actions_addopen(&Actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
	const int Error = posix_spawn(&Pid, Program.c_str(), &Actions, nullptr, Argv.data(), Env.data());
	posix_spawn_file_actions_destroy(&Actions);
	// The parent's write end must go, or reading would never reach the end of the output.
	close(Pipe[1]);
	if (Error != 0)
	{
		// The spawn may leave any value in Pid when it fails.
		Pid = -1;
		close(Pipe[0]);
		return;
	}
	OutputFd = Pipe[0];
}

FHerdProcess::~FHerdProcess()
{
	if (IsStarted() && !bReaped)
	{
		kill(Pid, SIGKILL);
		waitpid(Pid, nullptr, 0);
	}
	if (OutputFd >= 0)
	{
		close(OutputFd);
	}
}

void FHerdProcess::Terminate()
{
	// Once reaped, the process id may belong to another process, so it must not be signalled
	// again.
	if (IsStarted() && !bReaped)
	{
		kill(Pid, SIGTERM);
	}
}

std::string FHerdProcess::Finish(double TimeoutSeconds, int& OutExitCode)
{
	OutExitCode = -1;
	const FClock::time_point End = FClock::now() + std::chrono::duration_cast<FClock::duration>(std::chrono::duration<double>(TimeoutSeconds));
	std::string Output;
	while (OutputFd >= 0 && FClock::now() < End)
	{
		pollfd Poll{ OutputFd, POLLIN, 0 };
		// Kept at 1 ms or more below: a negative timeout would make poll wait without limit.
		const int Left = int(std::chrono::duration_cast<std::chrono::milliseconds>(End - FClock::now()).count());
		if (poll(&Poll, 1, std::max(Left, 1)) <= 0)
		{
			continue;
		}
		char Buffer[1024];
		const ssize_t Count = read(OutputFd, Buffer, sizeof(Buffer));
		if (Count > 0)
		{
			Output.append(Buffer, size_t(Count));
		}
		else if (Count == 0 || errno != EINTR)
		{
			close(OutputFd);
			OutputFd = -1;
		}
	}
	int Status = 0;
	// Reaps only after the output has ended, because this waitpid has no time limit. On a timeout
	// the pipe stays open, the exit code stays -1 and the destructor kills the child.
	if (IsStarted() && OutputFd < 0 && waitpid(Pid, &Status, 0) == Pid)
	{
		bReaped = true;
		// A child ended by a signal reports 128 plus its number, as shells do: SIGKILL, 9, gives
		// 137.
		OutExitCode = WIFEXITED(Status) ? WEXITSTATUS(Status) : 128 + WTERMSIG(Status);
	}
	while (!Output.empty() && Output.back() == '\n')
	{
		Output.pop_back();
	}
	// With the trailing newlines gone, "a\nb\n\n" gives "b"; output without a newline is returned
	// whole.
	return Output.substr(Output.rfind('\n') == std::string::npos ? 0 : Output.rfind('\n') + 1);
}
