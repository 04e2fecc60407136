// Session summaries across real processes, ending at a real collector on 127.0.0.1: a principal and
// a subsidiary where the last one to shut down sends, four processes of a group shutting down at
// the same moment, and a principal killed with SIGKILL whose files a later principal of the same
// name summarises on its orphan pass.
#include "SummaryTestSupport.h"

#include "AnalyticsVQ.h"
#include "ChildProcess.h"
#include "Guid.h"
#include "TestClock.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

using nlohmann::ordered_json;

namespace
{
	// A process of the session, started and waited for until it has written its store.
	struct FSessionChild
	{
		std::unique_ptr<FChildProcess> Process;
		uint32 Pid = 0;

		// Returns once the child has reported ready, so its store exists and its Pid can be passed
		// to processes started later. The checks are EXPECT because a constructor can't use
		// ASSERT, so a failed start is reported and the test goes on.
		FSessionChild(const TArray<FString>& Args)
			: Process(std::make_unique<FChildProcess>(TEXT("SummaryProcessChild"), Args))
		{
			FString Line;
			EXPECT_TRUE(Process->ReadLine(Line)) << "the child wrote nothing";
			EXPECT_TRUE(Line.StartsWith(TEXT("ready "))) << Line.ToUTF8();
			Pid = uint32(Process->GetPid());
		}

		// Ends the session in the child (Shutdown(false)) and waits for it to exit.
		void ShutDown()
		{
			// The signal starts the shutdown, "done" tells that it has finished, and exit code 0
			// shows that the child ended normally.
			ASSERT_TRUE(Process->Kill(SIGUSR1));
			FString Line;
			EXPECT_TRUE(Process->ReadLine(Line));
			EXPECT_EQ(Line, TEXT("done"));
			EXPECT_EQ(Process->Wait(), 0);
		}
	};

	TArray<FString> Arguments(std::initializer_list<FString> Args)
	{
		return TArray<FString>(Args);
	}

	// A new id on each call keeps sessions apart on a collector that serves several cases or
	// rounds.
	std::string NewSessionId()
	{
		return FGuid::NewGuid().ToString(EGuidFormats::DigitsWithHyphensInBraces).ToUTF8();
	}
}

// Runs the same pair of processes twice with the order of shutdown reversed. The summary must
// describe the principal's session both times; only the sender's details change.
TEST(SummaryManagerProcessTest, TheLastProcessToShutDownSends)
{
	struct { const char* Name; bool bPrincipalLast; } Cases[] = {
		{ "principal last: its own provider, its own session", true },
		{ "subsidiary last: a second provider with the principal's identities", false },
	};
	// One collector for all cases: stopping one waits out the client's kept-alive connection.
	FLoopbackServer Server;
	for (const auto& Case : Cases)
	{
		SCOPED_TRACE(Case.Name);
		FOwnerLockGate Gate;
		FTempDir Dir;
		// The collector keeps the requests of earlier cases, so the checks compare with this count
		// and look at the newest summary.
		const size_t Before = Server.RequestCount();
		const FString Url = Server.BaseUrlText();
		const FString Session = FString::FromUTF8(NewSessionId().c_str());
		// The stored session and the provider's session are the same here, which is what lets the
		// principal send with its own provider.
		FSessionChild Principal(Arguments({ TEXT("--dir=") + Dir.Path(), TEXT("--name=Game"), TEXT("--group=G1"), TEXT("--user=Player"),
			TEXT("--app=GameApp"), TEXT("--version=3.1"), TEXT("--session=") + Session, TEXT("--server=") + Url,
			TEXT("--provider-session=") + Session, TEXT("--int=Level:1"), TEXT("--int=ShutdownTypeCode:0") }));
		// Started second because it needs the principal's pid. Its provider has a session and app
		// of its own, so it can't send the principal's summary under its own identities.
		FSessionChild Subsidiary(Arguments({ TEXT("--dir=") + Dir.Path(), TEXT("--name=Server"), TEXT("--group=G1"),
			FString::Printf(TEXT("--principal=%u"), Principal.Pid), TEXT("--app=ServerApp"), TEXT("--server=") + Url,
			FString(TEXT("--provider-session=")) + FString::FromUTF8(NewSessionId().c_str()), TEXT("--int=Level:2"), TEXT("--text=Map:forest") }));
		ASSERT_EQ(SessionFileCount(Dir), 2);

		FSessionChild& First = Case.bPrincipalLast ? Subsidiary : Principal;
		FSessionChild& Last = Case.bPrincipalLast ? Principal : Subsidiary;
		First.ShutDown();
		EXPECT_EQ(SessionFileCount(Dir), 2) << "the other process still runs";
		// The first to leave must neither send nor delete, since the other process may still add
		// to its store.
		EXPECT_EQ(Server.RequestCount(), Before);
		Last.ShutDown();
		EXPECT_EQ(SessionFileCount(Dir), 0);

		ASSERT_TRUE(Server.WaitForRequests(Before + 1));
		const auto Found = Summaries(Server);
		ASSERT_EQ(Found.size(), Before + 1);
		const auto& [Request, Event] = Found.back();
		EXPECT_EQ(Request.Param("SessionID"), Session.ToUTF8());
		EXPECT_EQ(Request.Param("AppID"), "GameApp");
		EXPECT_EQ(Request.Param("AppVersion"), "3.1");
		// The principal's own provider was given no user id, so its request carries none; the
		// second provider takes the stored one, Player.
		EXPECT_EQ(Request.Param("UserID"), Case.bPrincipalLast ? "" : "Player");
		EXPECT_EQ(Event["Level"], 1);
		// The principal's Level keeps its name and the subsidiary's becomes Level_1, as the string
		// "2", whichever of them shuts down last.
		EXPECT_EQ(Event["Level_1"], "2");
		EXPECT_EQ(Event["Map"], "forest");
		EXPECT_EQ(Event["ShutdownType"], "Shutdown");
		EXPECT_EQ(Event["SessionId"], Session.ToUTF8());
		EXPECT_EQ(Event["DelayedSend"], false);
		EXPECT_EQ(Event["SentFrom"], Case.bPrincipalLast ? "Game" : "Server");
		EXPECT_EQ(Event["SummarySenderAppId"], Case.bPrincipalLast ? "GameApp" : "ServerApp");
	}
}

// The child is killed with no chance to clean up, and a manager in the test process then plays the
// next run of the same program. Both cases expect the same values, so data recorded without a
// flush must outlive the process too.
TEST(SummaryManagerProcessTest, CrashedPrincipalIsSummarisedLaterByTheNextOwner)
{
	struct { const char* Name; const TCHAR* Flush; } Cases[] = {
		{ "values flushed before the crash", TEXT("--flush=1") },
		{ "values never flushed", TEXT("--flush=0") },
	};
	FLoopbackServer Server;
	for (const auto& Case : Cases)
	{
		SCOPED_TRACE(Case.Name);
		FOwnerLockGate Gate;
		FTempDir Dir;
		const size_t Before = Server.RequestCount();
		const FString OldSession = FString::FromUTF8(NewSessionId().c_str());
		{
			FSessionChild Crashed(Arguments({ TEXT("--dir=") + Dir.Path(), TEXT("--name=Game"), TEXT("--group=OldGroup"),
				TEXT("--user=OldPlayer"), TEXT("--app=OldApp"), TEXT("--version=0.9"), TEXT("--session=") + OldSession,
				TEXT("--int=ShutdownTypeCode:3"), TEXT("--int=Level:7"), TEXT("--text=Map:cave"), TEXT("--bool=IsUserLoggingOut:false"), Case.Flush }));
			ASSERT_TRUE(Crashed.Process->Kill(SIGKILL));
			// Wait gives the negated signal number for a killed child, so this confirms that it
			// did not exit by itself.
			EXPECT_EQ(Crashed.Process->Wait(), -SIGKILL);
		}
		ASSERT_EQ(SessionFileCount(Dir), 1);

		FHostTestClock Clock(1000.0, FDateTime::UtcNow());
		IFileManager::Get().IterateDirectory(Dir.Path(), [&Clock](const TCHAR* Path, bool) {
			// One minute past the hour of quiet. The clock has not moved, so without this the file
			// would look freshly written and the pass would leave it for later.
			EXPECT_TRUE(IFileManager::Get().SetTimeStamp(Path, Clock.GetUtc() - FTimespan::FromMinutes(61.0)));
			return true;
		});

		FAnalyticsVQ Module;
		Module.StartupModule();
		FAnalyticsVQ::Config Config;
		Config.APIKeyVQ = TEXT("NewApp");
		Config.APIServerVQ = Server.BaseUrlText();
		Config.AppVersionVQ = TEXT("2.0");
		TSharedPtr<IAnalyticsProviderVQ> Provider = Module.CreateAnalyticsProvider(Config);
		Provider->SetSessionID(FString::FromUTF8(NewSessionId().c_str()));
		// Same process name as the crashed principal, which makes the group this owner's to
		// handle, but a different group, user, version and session.
		FAnalyticsSessionSummaryManager Next(TEXT("Game"), TEXT("NewGroup"), TEXT("NewPlayer"), TEXT("NewApp"), TEXT("2.0"), Provider->GetSessionID(), Dir.Path());
		ASSERT_TRUE(Next.IsOrphanGroupsOwner());
		Next.SetSender(MakeShared<FAnalyticsSessionSummarySender>(*Provider));
		Clock.Advance(1.0);
		Next.Tick();
		EXPECT_EQ(SessionFileCount(Dir), 0);

		// The second provider has uploaded before Tick returned.
		EXPECT_EQ(Server.RequestCount(), Before + 1);
		const auto Found = Summaries(Server);
		ASSERT_EQ(Found.size(), Before + 1);
		const auto& [Request, Event] = Found.back();
		// The request carries the crashed session's identities, while the SummarySender fields
		// below name the provider that did the sending.
		EXPECT_EQ(Request.Param("SessionID"), OldSession.ToUTF8());
		EXPECT_EQ(Request.Param("UserID"), "OldPlayer");
		EXPECT_EQ(Request.Param("AppID"), "OldApp");
		EXPECT_EQ(Request.Param("AppVersion"), "0.9");
		EXPECT_EQ(Event["DelayedSend"], true);
		EXPECT_EQ(Event["ShutdownType"], "Crashed");
		EXPECT_EQ(Event["ShutdownTypeCode"], 3);
		EXPECT_EQ(Event["Level"], 7);
		EXPECT_EQ(Event["Map"], "cave");
		EXPECT_EQ(Event["IsUserLoggingOut"], false);
		EXPECT_EQ(Event["SentFrom"], "Game");
		EXPECT_EQ(Event["SummarySenderAppId"], "NewApp");
		EXPECT_EQ(Event["SummarySenderSessionId"], Provider->GetSessionID().ToUTF8());
		EXPECT_FALSE(Event.contains("Internal.SessionId"));
	}
}

// All four processes try to be the last one at the same time. None sending would lose the summary,
// and two sending would duplicate it. The race depends on timing, so it is repeated over many
// rounds.
TEST(SummaryManagerProcessTest, FourProcessesShuttingDownAtOnceSendExactlyOneSummary)
{
	constexpr int32 Rounds = 20;
	FLoopbackServer Server;
	const FString Url = Server.BaseUrlText();
	for (int32 Round = 0; Round < Rounds; ++Round)
	{
		SCOPED_TRACE(Round);
		FOwnerLockGate Gate;
		FTempDir Dir;
		const FString Session = FString::FromUTF8(NewSessionId().c_str());
		const FString Group = FString::Printf(TEXT("Round%d"), Round);
		std::vector<std::unique_ptr<FSessionChild>> Children;
		// With linger the child keeps running after its shutdown until SIGTERM, so the others
		// can't take its exit as the sign that it has finished.
		Children.push_back(std::make_unique<FSessionChild>(Arguments({ TEXT("--dir=") + Dir.Path(), TEXT("--name=Game"), TEXT("--group=") + Group,
			TEXT("--user=Player"), TEXT("--app=GameApp"), TEXT("--version=1.0"), TEXT("--session=") + Session, TEXT("--server=") + Url,
			TEXT("--provider-session=") + Session, TEXT("--int=Level:1"), TEXT("--linger=1") })));
		// The principal has to be started first, since the others name its pid as the principal of
		// their group.
		const uint32 PrincipalPid = Children[0]->Pid;
		for (const TCHAR* Name : { TEXT("Server"), TEXT("Client"), TEXT("Tool") })
		{
			Children.push_back(std::make_unique<FSessionChild>(Arguments({ TEXT("--dir=") + Dir.Path(), FString(TEXT("--name=")) + Name,
				TEXT("--group=") + Group, FString::Printf(TEXT("--principal=%u"), PrincipalPid), TEXT("--app=") + FString(Name),
				TEXT("--server=") + Url, FString(TEXT("--provider-session=")) + FString::FromUTF8(NewSessionId().c_str()),
				FString(TEXT("--int=")) + Name + TEXT(":1"), TEXT("--linger=1") })));
		}
		ASSERT_EQ(SessionFileCount(Dir), 4);

		// All four signalled back to back, so their Shutdowns overlap, and all still running after
		// it: none of them may wait for another to exit.
		for (const auto& Child : Children)
		{
			ASSERT_TRUE(Child->Process->Kill(SIGUSR1));
		}
		for (const auto& Child : Children)
		{
			FString Line;
			EXPECT_TRUE(Child->Process->ReadLine(Line));
			EXPECT_EQ(Line, TEXT("done"));
		}
		EXPECT_EQ(SessionFileCount(Dir), 0) << "the group was never summarised";

		// Earlier rounds' summaries are still on the server, so only those with this round's
		// session are counted.
		int32 Found = 0;
		for (const auto& [Request, Event] : Summaries(Server))
		{
			if (Request.Param("SessionID") == Session.ToUTF8())
			{
				++Found;
				EXPECT_EQ(Event["Level"], 1);
				// Tool comes from a subsidiary's store, so the one summary must hold data from
				// more than the sender or the principal.
				EXPECT_EQ(Event["Tool"], 1);
				EXPECT_EQ(Event["DelayedSend"], false);
			}
		}
		EXPECT_EQ(Found, 1);
		for (const auto& Child : Children)
		{
			// Only now are the children let go, after the files and the summaries have been
			// checked with all of them still alive.
			ASSERT_TRUE(Child->Process->Kill(SIGTERM));
			EXPECT_EQ(Child->Process->Wait(), 0);
		}
	}
}
