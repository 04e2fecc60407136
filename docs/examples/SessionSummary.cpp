// The session summary of docs/embedding.md: the game (the principal of its process group) and a
// helper process it starts (a subsidiary) each write session properties into stores; when the
// game shuts down, its summary manager merges both processes' stores into one "SessionSummary"
// event, which the sender records on the game's provider.
//
// Usage: docs-example-SessionSummary COLLECTOR_URL STORE_DIR
//        (the game starts itself again as: --subsidiary GROUP_ID PRINCIPAL_PID STORE_DIR)
// Exit code: 0 when the summary reached the collector, 1 otherwise, 2 for bad arguments.
#include "AnalyticsSessionSummaryManager.h"
#include "AnalyticsSessionSummarySender.h"
#include "AnalyticsVQ.h"

#include <cstdio>
#include <cstdlib>
#include <spawn.h>
#include <string>
#include <sys/wait.h>

extern char** environ;

namespace
{
	// docs:subsidiary
	// A helper process: it joins the game's group under the game's process id, and needs no provider.
	int RunSubsidiary(const FString& GroupId, uint32 PrincipalPid, const FString& StoreDir)
	{
		FAnalyticsSessionSummaryManager Summary(TEXT("ShaderWorker"), GroupId, PrincipalPid, StoreDir);
		TSharedPtr<FAnalyticsPropertyStore> Store = Summary.MakeStore(1024);
		if (!Store.IsValid())
		{
			return 1;
		}
		Store->Set(TEXT("ShaderJobsDone"), 12);   // keys are the group's: two processes must not share one
		Store->Flush();
		Store.Reset();                            // release the stores before Shutdown
		Summary.Shutdown(false);                  // the game still runs, so it sends the summary
		return 0;
	}
	// docs:end

	// Starts this program again as the subsidiary and waits for it: its exit code, or -1.
	int RunHelperProcess(const FString& GroupId, const FString& StoreDir)
	{
		const std::string Group = GroupId.ToUTF8();
		const std::string Pid = std::to_string(FUnixPlatformProcess::GetCurrentProcessId());
		const std::string Dir = StoreDir.ToUTF8();
		char* Argv[] = { const_cast<char*>("docs-example-SessionSummary"), const_cast<char*>("--subsidiary"), const_cast<char*>(Group.c_str()),
			const_cast<char*>(Pid.c_str()), const_cast<char*>(Dir.c_str()), nullptr };
		pid_t Child = 0;
		int Status = 0;
		if (posix_spawn(&Child, "/proc/self/exe", nullptr, nullptr, Argv, environ) != 0 || waitpid(Child, &Status, 0) != Child)
		{
			return -1;
		}
		return WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
	}

	int RunGame(const FString& CollectorUrl, const FString& StoreDir)
	{
		FCommandLine::Set(TEXT("-LogCmds=\"LogAnalytics Warning, LogHttp Warning\""));
		FAnalyticsVQ& Module = FModuleManager::LoadModuleChecked<FAnalyticsVQ>(TEXT("AnalyticsVQ"));
		FAnalyticsVQ::Config Config;
		Config.APIKeyVQ = TEXT("MyGame.Dev");
		Config.APIServerVQ = CollectorUrl;
		TSharedPtr<IAnalyticsProviderVQ> Provider = Module.CreateAnalyticsProvider(Config);
		if (!Provider.IsValid())
		{
			return 1;
		}
		Provider->SetUserId(TEXT("player-0042"));
		Provider->StartSession({});

		// docs:principal
		// The session's GUID ("{...}") serves as the group id; the manager stores it as 32 digits.
		const FString GroupId = Provider->GetSessionID();
		// The identities are the provider's own, read back from it: one source for both.
		FAnalyticsSessionSummaryManager Summary(TEXT("MyGame"), GroupId, Provider->GetUserID(), Provider->GetConfig().APIKeyVQ,
			Provider->GetConfig().AppVersionVQ, Provider->GetSessionID(), StoreDir);
		// The sender keeps a plain reference to the provider, which must outlive it.
		TSharedPtr<FAnalyticsSessionSummarySender> Sender = MakeShared<FAnalyticsSessionSummarySender>(*Provider);
		Summary.SetSender(Sender);

		TSharedPtr<FAnalyticsPropertyStore> Store = Summary.MakeStore(1024);
		if (Store.IsValid())   // null (with a Warning) for a bad group id or process name, or no safe directory
		{
			// Until a clean shutdown says otherwise, a summary after a crash reports an abnormal end.
			Store->Set(FAnalyticsSessionSummaryManager::ShutdownTypeCodeProperty.Key, int32(EAnalyticsSessionShutdownType::AbnormalShutdown));
			Store->Set(TEXT("Map"), TEXT("forest"));
			Store->Flush();
		}
		// docs:end

		const int HelperResult = RunHelperProcess(GroupId, StoreDir);
		for (int32 Frame = 0; Frame < 60; ++Frame)
		{
			++GFrameCounter;
			FTSTicker::GetCoreTicker().Tick(1.0f / 60.0f);
			Summary.Tick();   // on the ticker's thread; sends orphaned groups of earlier crashes
		}

		// docs:shutdown
		if (Store.IsValid())
		{
			Store->Set(FAnalyticsSessionSummaryManager::ShutdownTypeCodeProperty.Key, int32(EAnalyticsSessionShutdownType::Shutdown));
			Store->Flush();
			Store.Reset();
		}
		// Before EndSession: the summary then belongs to the running session and goes on its provider.
		Summary.Shutdown(false);
		const bool bSent = Sender->GetLastDelivery() == EAnalyticsSummaryDelivery::Sent;
		Provider->EndSession();
		Provider->BlockUntilFlushed(5.0f);
		// docs:end
		return HelperResult == 0 && bSent ? 0 : 1;
	}
}

int main(int ArgCount, char** Args)
{
	if (ArgCount == 5 && std::string(Args[1]) == "--subsidiary")
	{
		return RunSubsidiary(FString::FromUTF8(Args[2]), uint32(std::strtoul(Args[3], nullptr, 10)), FString::FromUTF8(Args[4]));
	}
	if (ArgCount != 3)
	{
		std::fprintf(stderr, "usage: %s COLLECTOR_URL STORE_DIR\n", Args[0]);
		return 2;
	}
	return RunGame(FString::FromUTF8(Args[1]), FString::FromUTF8(Args[2]));
}
