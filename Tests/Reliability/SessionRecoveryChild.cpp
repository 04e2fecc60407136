// One process of a session that crashes, for the session recovery test:
//   SessionRecoveryChild --dir=D --group=G --index=N --kill-at=K [--burst-us=U] [--principal=PID --slot=J]
// Without --principal it is the session's principal "Game" (user "Player<N>", app "GameApp" 2.4,
// session "Session<N>"); with it, subsidiary J "Server" of that principal. It goes through its
// steps in order, writes the name of each finished step as a line, and kills itself with SIGKILL
// right after step K (counted from 0), leaving its files as a crash does. When step K is "burst",
// the name is written first and a thread kills the process after U microseconds while the main
// thread keeps updating a counter and flushing now and then, so the kill lands inside the writes.
//
// Principal steps: started, manager, store (identity written by MakeStore), code (ShutdownTypeCode
// AbnormalShutdown), values (Level, Map, IsUserLoggingOut, Build), flush, store2 (a second store
// with Playtime), userid (SetUserId "Player<N>b"), burst (Frames up to 200), clean (ShutdownTypeCode
// Shutdown, stores released, Shutdown(false) without a sender, so the files stay).
// Subsidiary steps: started, manager, store, values (Zone<J>, Build), flush, burst (Ticks<J> up to
// 200), clean (stores released, Shutdown(false)).
#include "AnalyticsSessionSummaryManager.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <unistd.h>

namespace
{
	constexpr int32 BurstWrites = 200;

	FString Option(int ArgCount, char** Args, const char* Name)
	{
		const std::string Prefix = std::string("--") + Name + "=";
		for (int Index = 1; Index < ArgCount; ++Index)
		{
			const std::string Arg(Args[Index]);
			if (Arg.rfind(Prefix, 0) == 0)
			{
				return FString::FromUTF8(Arg.c_str() + Prefix.size());
			}
		}
		return FString();
	}

	[[noreturn]] void Die()
	{
		kill(getpid(), SIGKILL);
		for (;;)
		{
			pause();
		}
	}

	// Counts the finished steps and ends the process after the chosen one.
	class FSteps
	{
	public:
		FSteps(int32 InKillAt, uint32 InBurstMicroseconds) : KillAt(InKillAt), BurstMicroseconds(InBurstMicroseconds) {}

		void Finish(const char* Name)
		{
			Say(Name);
			if (Done++ == KillAt)
			{
				Die();
			}
		}

		// Sets Key to 1, 2, ... BurstWrites, flushing every 32nd value; when this is the chosen step,
		// starts over and over until the thread kills the process.
		void Burst(FAnalyticsPropertyStore& Store, const FString& Key)
		{
			const bool bKilledHere = Done == KillAt;
			if (bKilledHere)
			{
				Say("burst");
				std::thread([Delay = BurstMicroseconds] {
					std::this_thread::sleep_for(std::chrono::microseconds(Delay));
					Die();
				}).detach();
			}
			do
			{
				for (int32 Value = 1; Value <= BurstWrites; ++Value)
				{
					Store.Set(Key, Value);
					if (Value % 32 == 0)
					{
						Store.Flush(false, FTimespan::MaxValue());
					}
				}
			} while (bKilledHere);
			Finish("burst");
		}

	private:
		static void Say(const char* Line)
		{
			std::printf("%s\n", Line);
			std::fflush(stdout);
		}

		int32 KillAt;
		uint32 BurstMicroseconds;
		int32 Done = 0;
	};

	int RunPrincipal(FAnalyticsSessionSummaryManager& Manager, FSteps& Steps, int32 Index)
	{
		Steps.Finish("manager");
		TSharedPtr<FAnalyticsPropertyStore> Store = Manager.MakeStore(4096);
		if (!Store.IsValid())
		{
			return 3;
		}
		Steps.Finish("store");
		Store->Set(FAnalyticsSessionSummaryManager::ShutdownTypeCodeProperty.Key, int32(EAnalyticsSessionShutdownType::AbnormalShutdown));
		Steps.Finish("code");
		Store->Set(TEXT("Level"), Index);
		Store->Set(TEXT("Map"), FString::Printf(TEXT("Map%d"), Index));
		Store->Set(FAnalyticsSessionSummaryManager::IsUserLoggingOutProperty.Key, false);
		Store->Set(TEXT("Build"), TEXT("1.0"));
		Steps.Finish("values");
		Store->Flush(false, FTimespan::MaxValue());
		Steps.Finish("flush");
		TSharedPtr<FAnalyticsPropertyStore> Second = Manager.MakeStore(1024);
		if (!Second.IsValid())
		{
			return 3;
		}
		Second->Set(TEXT("Playtime"), Index * 10);
		Steps.Finish("store2");
		Manager.SetUserId(FString::Printf(TEXT("Player%db"), Index));
		Steps.Finish("userid");
		Steps.Burst(*Store, TEXT("Frames"));
		Store->Set(FAnalyticsSessionSummaryManager::ShutdownTypeCodeProperty.Key, int32(EAnalyticsSessionShutdownType::Shutdown));
		Store.Reset();
		Second.Reset();
		Manager.Shutdown(false);
		Steps.Finish("clean");
		return 0;
	}

	int RunSubsidiary(FAnalyticsSessionSummaryManager& Manager, FSteps& Steps, int32 Index, int32 Slot)
	{
		Steps.Finish("manager");
		TSharedPtr<FAnalyticsPropertyStore> Store = Manager.MakeStore(2048);
		if (!Store.IsValid())
		{
			return 3;
		}
		Steps.Finish("store");
		Store->Set(FString::Printf(TEXT("Zone%d"), Slot), FString::Printf(TEXT("Zone%d.%d"), Index, Slot));
		Store->Set(TEXT("Build"), TEXT("1.0"));
		Steps.Finish("values");
		Store->Flush(false, FTimespan::MaxValue());
		Steps.Finish("flush");
		Steps.Burst(*Store, FString::Printf(TEXT("Ticks%d"), Slot));
		Store.Reset();
		Manager.Shutdown(false);
		Steps.Finish("clean");
		return 0;
	}
}

int main(int ArgCount, char** Args)
{
	const auto Number = [&](const char* Name) { return std::stol("0" + Option(ArgCount, Args, Name).ToUTF8()); };
	const int32 Index = int32(Number("index"));
	FSteps Steps(int32(Number("kill-at")), uint32(Number("burst-us")));
	Steps.Finish("started");

	const FString Dir = Option(ArgCount, Args, "dir");
	const FString Group = Option(ArgCount, Args, "group");
	const FString Principal = Option(ArgCount, Args, "principal");
	if (Principal.IsEmpty())
	{
		FAnalyticsSessionSummaryManager Manager(TEXT("Game"), Group, FString::Printf(TEXT("Player%d"), Index), TEXT("GameApp"),
			TEXT("2.4"), FString::Printf(TEXT("Session%d"), Index), Dir);
		return RunPrincipal(Manager, Steps, Index);
	}
	FAnalyticsSessionSummaryManager Manager(TEXT("Server"), Group, uint32(Number("principal")), Dir);
	return RunSubsidiary(Manager, Steps, Index, int32(Number("slot")));
}
