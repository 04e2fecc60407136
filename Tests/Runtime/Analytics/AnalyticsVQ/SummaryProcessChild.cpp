// One process of a session, for the summary tests that need real processes. It makes a summary
// manager (principal, or subsidiary of --principal), records the given properties into one store,
// writes "ready owner=<0|1> pid=<pid>" and waits for a signal:
//   SIGUSR1: releases the store, Shutdown(false), waits for the provider's uploads, writes "done";
//   SIGUSR2: releases the store, Shutdown(true), writes "done";
//   SIGTERM: exits without a Shutdown (the manager is destroyed normally).
// Killed with SIGKILL it leaves its files as a crash does.
//
// Arguments, each --name=value: dir, name, group, principal (pid; absent makes a principal), user,
// app, version, session (the manager's identities); server and provider-session give it a provider
// on that collector and a summary sender over it; int, text and bool (Key:Value, recorded in
// order); flush=1 flushes the store after recording; orphan-pass=1 runs one orphan pass (Tick)
// before writing "ready", so an owner with a sender has sent the orphan groups by then; linger=1
// keeps the process running after "done" until SIGTERM. --hold-lock=1 only takes the orphan-owner lock,
// writes "locked" or "busy", and holds it until killed.
#include "AnalyticsSessionSummaryManager.h"
#include "AnalyticsVQ.h"

#include <csignal>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace
{
	std::vector<std::pair<std::string, std::string>> ParseArguments(int ArgCount, char** Args)
	{
		std::vector<std::pair<std::string, std::string>> Result;
		for (int Index = 1; Index < ArgCount; ++Index)
		{
			const std::string Arg(Args[Index]);
			const size_t Equals = Arg.find('=');
			if (Arg.rfind("--", 0) == 0 && Equals != std::string::npos)
			{
				Result.emplace_back(Arg.substr(2, Equals - 2), Arg.substr(Equals + 1));
			}
		}
		return Result;
	}

	FString Text(const std::string& Utf8)
	{
		return FString::FromUTF8(Utf8.c_str(), int32(Utf8.size()));
	}

	struct FOptions
	{
		std::vector<std::pair<std::string, std::string>> All;

		FString Get(const char* Name) const
		{
			for (const auto& [Key, Value] : All)
			{
				if (Key == Name)
				{
					return Text(Value);
				}
			}
			return FString();
		}
	};

	void Record(FAnalyticsPropertyStore& Store, const std::string& Type, const std::string& KeyValue)
	{
		const size_t Colon = KeyValue.find(':');
		const FString Key = Text(KeyValue.substr(0, Colon));
		const std::string Value = Colon == std::string::npos ? std::string() : KeyValue.substr(Colon + 1);
		if (Type == "int")
		{
			Store.Set(Key, int32(std::stol(Value)));
		}
		else if (Type == "text")
		{
			Store.Set(Key, Text(Value));
		}
		else if (Type == "bool")
		{
			Store.Set(Key, Value == "true");
		}
	}

	void Say(const std::string& Line)
	{
		std::printf("%s\n", Line.c_str());
		std::fflush(stdout);
	}

	int HoldLock()
	{
		FUnixSystemWideCriticalSection Lock(TEXT("ZR_AnalyticsSessionSummaryManager_OrphanOwner"), FTimespan::Zero());
		Say(Lock.IsValid() ? "locked" : "busy");
		for (;;)
		{
			pause();
		}
	}
}

int main(int ArgCount, char** Args)
{
	// Blocked before any thread exists, so every thread inherits the mask and sigwait sees them.
	sigset_t Signals;
	sigemptyset(&Signals);
	sigaddset(&Signals, SIGUSR1);
	sigaddset(&Signals, SIGUSR2);
	sigaddset(&Signals, SIGTERM);
	sigprocmask(SIG_BLOCK, &Signals, nullptr);

	const FOptions Options{ ParseArguments(ArgCount, Args) };
	if (Options.Get("hold-lock") == TEXT("1"))
	{
		return HoldLock();
	}

	TSharedPtr<IAnalyticsProviderVQ> Provider;
	if (!Options.Get("server").IsEmpty())
	{
		FAnalyticsVQ& Module = FModuleManager::LoadModuleChecked<FAnalyticsVQ>(TEXT("AnalyticsVQ"));
		FAnalyticsVQ::Config Config;
		Config.APIKeyVQ = Options.Get("app").IsEmpty() ? FString(TEXT("ChildApp")) : Options.Get("app");
		Config.APIServerVQ = Options.Get("server");
		Config.AppVersionVQ = Options.Get("version");
		Provider = Module.CreateAnalyticsProvider(Config);
		Provider->SetSessionID(Options.Get("provider-session"));
	}

	const FString Principal = Options.Get("principal");
	FAnalyticsSessionSummaryManager Manager = Principal.IsEmpty()
		? FAnalyticsSessionSummaryManager(Options.Get("name"), Options.Get("group"), Options.Get("user"), Options.Get("app"),
			Options.Get("version"), Options.Get("session"), Options.Get("dir"))
		: FAnalyticsSessionSummaryManager(Options.Get("name"), Options.Get("group"), uint32(std::stoul(Principal.ToUTF8())), Options.Get("dir"));
	if (Provider.IsValid())
	{
		Manager.SetSender(MakeShared<FAnalyticsSessionSummarySender>(*Provider));
	}

	TSharedPtr<FAnalyticsPropertyStore> Store = Manager.MakeStore(4096);
	if (!Store.IsValid())
	{
		Say("no-store");
		return 3;
	}
	for (const auto& [Key, Value] : Options.All)
	{
		Record(*Store, Key, Value);
	}
	if (Options.Get("flush") == TEXT("1"))
	{
		Store->Flush(false, FTimespan::MaxValue());
	}
	if (Options.Get("orphan-pass") == TEXT("1"))
	{
		// The monotonic clock has moved on since the manager was made, so the pass is due.
		Manager.Tick();
	}
	Say("ready owner=" + std::to_string(Manager.IsOrphanGroupsOwner() ? 1 : 0) + " pid=" + std::to_string(FUnixPlatformProcess::GetCurrentProcessId()));

	int Signal = 0;
	sigwait(&Signals, &Signal);
	if (Signal == SIGTERM)
	{
		return 0;
	}
	Store.Reset();
	Manager.Shutdown(Signal == SIGUSR2);
	if (Provider.IsValid())
	{
		Provider->BlockUntilFlushed(5.0f);
	}
	Say("done");
	if (Options.Get("linger") == TEXT("1"))
	{
		sigwait(&Signals, &Signal);
	}
	return 0;
}
