// Session recovery: a hundred sessions, each a principal "Game" with up to two subsidiaries
// "Server", whose processes die by SIGKILL at random steps while they make and write their stores.
// Their files are then aged, and later principals of the same name in this process recover them on
// their orphan passes, with a sender that counts summaries by session id. A session whose principal
// file exists and whose files are more than an hour but at most 30 days old is summarised exactly
// once, with what its processes had written; one with a file changed within the hour waits for the
// hour of quiet and is summarised after it; one whose principal file is older than 30 days, and a
// group without a principal file, is deleted unsent. No session file remains. Every failure message
// carries the seed; SESSION_RECOVERY_SEED=<seed> repeats the run.
#include "AnalyticsSessionSummaryManager.h"
#include "ChildProcess.h"
#include "ReliabilitySupport.h"
#include "TempDir.h"
#include "TestClock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace
{
	constexpr int32 SessionCount = 100;
	// Sessions started at once; each is up to three processes.
	constexpr int32 BatchSize = 12;
	constexpr double Hour = 3600.0;
	constexpr double Day = 86400.0;
	// The steps of SessionRecoveryChild, in its order.
	const std::vector<std::string> PrincipalSteps = { "started", "manager", "store", "code", "values", "flush", "store2", "userid", "burst", "clean" };
	const std::vector<std::string> SubsidiarySteps = { "started", "manager", "store", "values", "flush", "burst", "clean" };

	// How old a session's files are made. Recent: all changed within the hour; SubsidiaryRecent:
	// only the subsidiaries' files; Abandoned: older than 30 days.
	enum class EAge { Quiet, Recent, SubsidiaryRecent, Abandoned };
	enum class EOutcome { NoFiles, Summarised, Pending, Abandoned, NoPrincipalFile };

	struct FCrashedProcess
	{
		std::unique_ptr<FChildProcess> Process;
		int32 KillAt = 0;
		uint32 BurstMicroseconds = 0;
		std::vector<std::string> Done;

		bool Did(const char* Step) const { return std::find(Done.begin(), Done.end(), Step) != Done.end(); }
	};

	struct FSession
	{
		int32 Index = 0;
		FString Group;
		EAge Age = EAge::Quiet;
		double OldSeconds = 0.0;
		double RecentSeconds = 0.0;
		FCrashedProcess Principal;
		std::vector<FCrashedProcess> Subsidiaries;
		int32 FilesLeft = 0;

		std::string SessionId() const { return "Session" + std::to_string(Index); }
		bool SubsidiaryMadeStore() const
		{
			return std::any_of(Subsidiaries.begin(), Subsidiaries.end(), [](const FCrashedProcess& P) { return P.Did("store"); });
		}
		int32 FilesWritten() const
		{
			int32 Files = int32(Principal.Did("store")) + int32(Principal.Did("store2"));
			for (const FCrashedProcess& Subsidiary : Subsidiaries)
			{
				Files += int32(Subsidiary.Did("store"));
			}
			return Files;
		}
		double FileAge(bool bPrincipalFile) const
		{
			return Age == EAge::Recent || (Age == EAge::SubsidiaryRecent && !bPrincipalFile) ? RecentSeconds : OldSeconds;
		}
		// What the orphan passes must have done with the session, before or after the hour has passed.
		EOutcome Expected(bool bAfterTheHour) const
		{
			const bool bPrincipalFile = Principal.Did("store");
			if (!bPrincipalFile && !SubsidiaryMadeStore())
			{
				return EOutcome::NoFiles;
			}
			const bool bRecent = Age == EAge::Recent || (Age == EAge::SubsidiaryRecent && SubsidiaryMadeStore());
			if (bRecent && !bAfterTheHour)
			{
				return EOutcome::Pending;
			}
			if (!bPrincipalFile)
			{
				return EOutcome::NoPrincipalFile;
			}
			return Age == EAge::Abandoned ? EOutcome::Abandoned : EOutcome::Summarised;
		}
		std::string Describe() const
		{
			std::ostringstream Out;
			Out << "session " << Index << ": principal killed after '" << PrincipalSteps[Principal.KillAt] << "'";
			for (const FCrashedProcess& Subsidiary : Subsidiaries)
			{
				Out << ", subsidiary after '" << SubsidiarySteps[Subsidiary.KillAt] << "'";
			}
			const char* const AgeNames[] = { "all files quiet", "all files recent", "subsidiary files recent", "abandoned" };
			Out << "; " << AgeNames[int(Age)] << ", quiet age " << OldSeconds / Day << " d, recent age " << RecentSeconds / 60.0 << " min";
			return Out.str();
		}
	};

	// Every test process of the machine shares the one owner lock, which a principal tries exactly
	// once; while this test's principals (its children too) run, the gate keeps the others' away.
	struct FOwnerLockGate
	{
		FUnixSystemWideCriticalSection Lock{ TEXT("AnalyticsVQTests_SummaryOwnerGate"), FTimespan::FromSeconds(110.0) };
	};

	struct FSummary
	{
		FString UserId;
		FString AppId;
		FString AppVersion;
		TArray<FAnalyticsEventAttribute> Properties;
	};

	class FCountingSender : public IAnalyticsSessionSummarySender
	{
	public:
		bool SendSessionSummary(const FString& UserId, const FString& AppId, const FString& AppVersion, const FString& SessionId,
			const TArray<FAnalyticsEventAttribute>& Properties) override
		{
			BySession[SessionId.ToUTF8()].push_back(FSummary{ UserId, AppId, AppVersion, Properties });
			++Total;
			return true;
		}

		std::map<std::string, std::vector<FSummary>> BySession;
		int32 Total = 0;
	};

	uint32 ChooseSeed()
	{
		const char* Text = std::getenv("SESSION_RECOVERY_SEED");
		return Text ? uint32(std::strtoul(Text, nullptr, 10)) : std::random_device{}();
	}

	FSession PlanSession(int32 Index, uint32 Seed, std::mt19937& Random)
	{
		FSession Session;
		Session.Index = Index;
		Session.Group = FString::Printf(TEXT("Crash%uS%d"), Seed, Index);
		// One principal in ten dies before its first store exists.
		const uint32 Early = Random() % 20;
		Session.Principal.KillAt = Early < 2 ? int32(Early) : 2 + int32(Random() % (PrincipalSteps.size() - 2));
		Session.Principal.BurstMicroseconds = 50 + Random() % 3000;
		const int32 SubsidiaryCounts[] = { 0, 1, 1, 2 };
		Session.Subsidiaries.resize(SubsidiaryCounts[Random() % 4]);
		for (FCrashedProcess& Subsidiary : Session.Subsidiaries)
		{
			Subsidiary.KillAt = int32(Random() % SubsidiarySteps.size());
			Subsidiary.BurstMicroseconds = 50 + Random() % 3000;
		}
		const EAge Ages[] = { EAge::Abandoned, EAge::Recent, EAge::SubsidiaryRecent, EAge::Quiet, EAge::Quiet,
			EAge::Quiet, EAge::Quiet, EAge::Quiet, EAge::Quiet, EAge::Quiet };
		Session.Age = Ages[Random() % 10];
		// Away from the limits by more than the test clock moves: 303 s before the hour, 1 h after.
		Session.OldSeconds = Session.Age == EAge::Abandoned ? 30 * Day + Hour + Random() % uint32(15 * Day)
			: 61 * 60.0 + Random() % uint32(29 * Day - 3 * Hour);
		Session.RecentSeconds = 5 * 60.0 + Random() % uint32(40 * 60);
		return Session;
	}

	void Start(FCrashedProcess& Process, const FTempDir& Dir, const FSession& Session, const TArray<FString>& Extra)
	{
		TArray<FString> Args = { TEXT("--dir=") + Dir.Path(), TEXT("--group=") + Session.Group, FString::Printf(TEXT("--index=%d"), Session.Index),
			FString::Printf(TEXT("--kill-at=%d"), Process.KillAt), FString::Printf(TEXT("--burst-us=%u"), Process.BurstMicroseconds) };
		Args.Append(Extra);
		Process.Process = std::make_unique<FChildProcess>(TEXT("SessionRecoveryChild"), Args);
	}

	// Reads the steps the process finished until its output ends; empty when it died by SIGKILL
	// right after the step it was given, else what went wrong.
	std::string Collect(FCrashedProcess& Process, const std::vector<std::string>& Steps)
	{
		constexpr double Timeout = 30.0;
		FString Line;
		auto Started = std::chrono::steady_clock::now();
		while (Process.Process->ReadLine(Line, Timeout))
		{
			Process.Done.push_back(Line.ToUTF8());
			Started = std::chrono::steady_clock::now();
		}
		// The output ends as the process exits; only a silent one outlasts the timeout.
		if (std::chrono::steady_clock::now() - Started >= std::chrono::duration<double>(Timeout))
		{
			Process.Process->Kill(SIGKILL);
			return "hung after " + std::to_string(Process.Done.size()) + " steps";
		}
		const int Result = Process.Process->Wait();
		if (Result != -SIGKILL || Process.Done.size() != size_t(Process.KillAt) + 1 || Process.Done.back() != Steps[Process.KillAt])
		{
			return "ended with " + std::to_string(Result) + " after " + std::to_string(Process.Done.size()) + " steps";
		}
		return std::string();
	}

	// Runs the sessions in batches, every process of a batch at once, each until its own kill.
	void CrashAll(std::vector<FSession>& Sessions, const FTempDir& Dir)
	{
		for (size_t First = 0; First < Sessions.size(); First += BatchSize)
		{
			const size_t End = std::min(Sessions.size(), First + BatchSize);
			for (size_t Index = First; Index < End; ++Index)
			{
				FSession& Session = Sessions[Index];
				Start(Session.Principal, Dir, Session, {});
				const pid_t Principal = Session.Principal.Process->GetPid();
				for (size_t Slot = 0; Slot < Session.Subsidiaries.size(); ++Slot)
				{
					Start(Session.Subsidiaries[Slot], Dir, Session, { FString::Printf(TEXT("--principal=%d"), int(Principal)), FString::Printf(TEXT("--slot=%d"), int(Slot)) });
				}
			}
			for (size_t Index = First; Index < End; ++Index)
			{
				FSession& Session = Sessions[Index];
				EXPECT_EQ(Collect(Session.Principal, PrincipalSteps), "") << Session.Describe();
				for (FCrashedProcess& Subsidiary : Session.Subsidiaries)
				{
					EXPECT_EQ(Collect(Subsidiary, SubsidiarySteps), "") << Session.Describe();
				}
			}
		}
	}

	// Calls Visit(session, path, whether the file is the principal's) for each file of a session.
	template <typename VisitorType>
	void ForEachSessionFile(const FTempDir& Dir, std::vector<FSession>& Sessions, VisitorType&& Visit)
	{
		std::map<std::string, FSession*> ByGroup;
		for (FSession& Session : Sessions)
		{
			ByGroup[Session.Group.ToUTF8()] = &Session;
		}
		IFileManager::Get().IterateDirectory(Dir.Path(), [&](const TCHAR* Path, bool bIsDirectory) {
			const std::string Name = FPaths::GetCleanFilename(Path).ToUTF8();
			const auto Found = ByGroup.find(Name.substr(0, Name.find('_')));
			if (!bIsDirectory && Found != ByGroup.end())
			{
				Visit(*Found->second, Path, Name.ends_with("_Game"));
			}
			return true;
		});
	}
}

namespace
{
	using FExpectedValue = std::optional<std::string>;

	FExpectedValue ValueOf(const FSummary& Summary, const std::string& Name)
	{
		for (const FAnalyticsEventAttribute& Property : Summary.Properties)
		{
			if (Property.GetName().ToUTF8() == Name)
			{
				return Property.GetValue().ToUTF8();
			}
		}
		return std::nullopt;
	}

	// The value a counter holds: its last one when its burst finished, unknown when the kill cut
	// the burst short, none when the burst never began.
	void ExpectCounter(std::vector<std::pair<std::string, FExpectedValue>>& Expected, const std::string& Name,
		const FCrashedProcess& Process, const std::vector<std::string>& Steps)
	{
		if (Steps[Process.KillAt] != "burst")
		{
			Expected.emplace_back(Name, Process.Did("burst") ? FExpectedValue("200") : std::nullopt);
		}
	}

	// What in Summary differs from what the session's processes had written before they died.
	std::string CheckSummary(const FSession& Session, const FSummary& Summary)
	{
		const FCrashedProcess& Principal = Session.Principal;
		const std::string N = std::to_string(Session.Index);
		const auto If = [](bool bWritten, const std::string& Value) { return bWritten ? FExpectedValue(Value) : std::nullopt; };
		std::vector<std::pair<std::string, FExpectedValue>> Expected = {
			{ "SessionId", Session.SessionId() }, { "SentFrom", "Game" }, { "DelayedSend", "true" }, { "MissingDataFrom", std::nullopt },
			{ "ShutdownType", If(Principal.Did("code"), Principal.Did("clean") ? "Shutdown" : "AbnormalShutdown") },
			{ "ShutdownTypeCode", If(Principal.Did("code"), Principal.Did("clean") ? "0" : "4") },
			{ "Level", If(Principal.Did("values"), N) }, { "Map", If(Principal.Did("values"), "Map" + N) },
			{ "IsUserLoggingOut", If(Principal.Did("values"), "false") },
			{ "Playtime", If(Principal.Did("store2"), std::to_string(Session.Index * 10)) },
		};
		ExpectCounter(Expected, "Frames", Principal, PrincipalSteps);
		int32 Builds = int32(Principal.Did("values"));
		for (size_t Slot = 0; Slot < Session.Subsidiaries.size(); ++Slot)
		{
			const FCrashedProcess& Subsidiary = Session.Subsidiaries[Slot];
			const std::string J = std::to_string(Slot);
			Expected.emplace_back("Zone" + J, If(Subsidiary.Did("values"), "Zone" + N + "." + J));
			ExpectCounter(Expected, "Ticks" + J, Subsidiary, SubsidiarySteps);
			Builds += int32(Subsidiary.Did("values"));
		}

		std::ostringstream Problems;
		for (const auto& [Name, Value] : Expected)
		{
			if (ValueOf(Summary, Name) != Value)
			{
				Problems << Name << " is " << ValueOf(Summary, Name).value_or("<none>") << ", not " << Value.value_or("<none>") << "; ";
			}
		}
		// One "Build" per process that wrote it, renamed apart; no internal key leaves.
		const int32 SentBuilds = int32(std::count_if(Summary.Properties.begin(), Summary.Properties.end(), [](const FAnalyticsEventAttribute& P) {
			return P.GetName() == TEXT("Build") || P.GetName().StartsWith(TEXT("Build_"));
		}));
		Problems << (SentBuilds == Builds ? "" : "Build count " + std::to_string(SentBuilds) + ", not " + std::to_string(Builds) + "; ");
		Problems << (Summary.Properties.ContainsByPredicate([](const FAnalyticsEventAttribute& P) { return P.GetName().StartsWith(TEXT("Internal.")); })
			? "an internal key was sent; " : "");
		const std::string User = "Player" + N + (Principal.Did("userid") ? "b" : "");
		if (Summary.UserId.ToUTF8() != User || Summary.AppId != TEXT("GameApp") || Summary.AppVersion != TEXT("2.4"))
		{
			Problems << "identity " << Summary.UserId.ToUTF8() << "/" << Summary.AppId.ToUTF8() << "/" << Summary.AppVersion.ToUTF8() << ", not " << User << "/GameApp/2.4";
		}
		return Problems.str();
	}

	// What happened to the sessions, counted from the summaries and the files left.
	struct FFigures
	{
		int32 Summarised = 0;
		int32 Duplicated = 0;
		int32 Waiting = 0;
		int32 Abandoned = 0;
		int32 NoPrincipalFile = 0;
		int32 NoFiles = 0;
		int32 Lost = 0;
	};

	// Compares every session with what the passes so far must have done with it.
	FFigures CheckOutcomes(const FTempDir& Dir, std::vector<FSession>& Sessions, const FCountingSender& Sender, bool bAfterTheHour)
	{
		std::map<const FSession*, int32> Files;
		ForEachSessionFile(Dir, Sessions, [&Files](FSession& Session, const TCHAR*, bool) { ++Files[&Session]; });
		FFigures Figures;
		int32 ExpectedTotal = 0;
		for (const FSession& Session : Sessions)
		{
			const EOutcome Outcome = Session.Expected(bAfterTheHour);
			const auto Found = Sender.BySession.find(Session.SessionId());
			const size_t Sent = Found == Sender.BySession.end() ? 0 : Found->second.size();
			const int32 Left = Files[&Session];
			EXPECT_EQ(Sent, Outcome == EOutcome::Summarised ? 1u : 0u) << "summaries of " << Session.Describe();
			EXPECT_EQ(Left, Outcome == EOutcome::Pending ? Session.FilesLeft : 0) << "files left of " << Session.Describe();
			if (Sent > 0)
			{
				EXPECT_EQ(CheckSummary(Session, Found->second.front()), "") << Session.Describe();
			}
			ExpectedTotal += Outcome == EOutcome::Summarised ? 1 : 0;

			int32& Figure = Sent > 0 ? Figures.Summarised
				: Left > 0 ? Figures.Waiting
				: Session.FilesLeft == 0 ? Figures.NoFiles
				: !Session.Principal.Did("store") ? Figures.NoPrincipalFile
				: Session.Age == EAge::Abandoned ? Figures.Abandoned : Figures.Lost;
			++Figure;
			Figures.Duplicated += Sent > 1 ? 1 : 0;
		}
		EXPECT_EQ(Sender.Total, ExpectedTotal) << "summaries of sessions that did not crash here";
		return Figures;
	}

	// A later principal of "Game" with the counting sender; the test clock moves on a second, so
	// that its first Tick makes a pass.
	std::unique_ptr<FAnalyticsSessionSummaryManager> NextPrincipal(const FTempDir& Dir, int32 Number,
		const TSharedPtr<FCountingSender>& Sender, FHostTestClock& Clock)
	{
		auto Manager = std::make_unique<FAnalyticsSessionSummaryManager>(TEXT("Game"), FString::Printf(TEXT("Recovery%d"), Number),
			TEXT("NextPlayer"), TEXT("GameApp"), TEXT("2.5"), FString::Printf(TEXT("Recovery%d"), Number), Dir.Path());
		Manager->SetSender(Sender);
		Clock.Advance(1.0);
		return Manager;
	}
}

TEST(SessionRecoveryTest, CrashedSessionsAreSummarisedOnceByLaterPrincipals)
{
	const uint32 Seed = ChooseSeed();
	SCOPED_TRACE(testing::Message() << "seed " << Seed << " (SESSION_RECOVERY_SEED=" << Seed << " repeats the run)");
	// Every session whose subsidiaries wrote "Build" renames it, with a warning each time.
	const FScopedLogVerbosity Quiet(LogAnalyticsSessionSummary, ELogVerbosity::Error);
	FOwnerLockGate Gate;
	ASSERT_TRUE(Gate.Lock.IsValid());
	FTempDir Dir;
	std::mt19937 Random(Seed);
	std::vector<FSession> Sessions;
	for (int32 Index = 0; Index < SessionCount; ++Index)
	{
		Sessions.push_back(PlanSession(Index, Seed, Random));
	}
	CrashAll(Sessions, Dir);

	FHostTestClock Clock(1000.0, FDateTime::UtcNow());
	ForEachSessionFile(Dir, Sessions, [&Clock](FSession& Session, const TCHAR* Path, bool bPrincipalFile) {
		++Session.FilesLeft;
		EXPECT_TRUE(IFileManager::Get().SetTimeStamp(Path, Clock.GetUtc() - FTimespan::FromSeconds(Session.FileAge(bPrincipalFile))));
	});
	for (const FSession& Session : Sessions)
	{
		EXPECT_EQ(Session.FilesLeft, Session.FilesWritten()) << Session.Describe();
	}

	// Two passes of one owner 300 s apart, then the first pass of the next one: one owner at a time.
	const TSharedPtr<FCountingSender> Sender = MakeShared<FCountingSender>();
	auto Owner = NextPrincipal(Dir, 1, Sender, Clock);
	ASSERT_TRUE(Owner->IsOrphanGroupsOwner());
	Owner->Tick();
	Clock.Advance(301.0);
	Owner->Tick();
	Owner.reset();
	Owner = NextPrincipal(Dir, 2, Sender, Clock);
	ASSERT_TRUE(Owner->IsOrphanGroupsOwner());
	Owner->Tick();
	const FFigures BeforeTheHour = CheckOutcomes(Dir, Sessions, *Sender, false);

	// An hour later the same owner's next pass takes the waiting groups, and a third owner finds
	// nothing more to send.
	Clock.Advance(Hour);
	Owner->Tick();
	Owner.reset();
	Owner = NextPrincipal(Dir, 3, Sender, Clock);
	ASSERT_TRUE(Owner->IsOrphanGroupsOwner());
	Owner->Tick();
	const FFigures After = CheckOutcomes(Dir, Sessions, *Sender, true);
	Owner.reset();

	std::string Leftovers;
	IFileManager::Get().IterateDirectory(Dir.Path(), [&Leftovers](const TCHAR* Path, bool) {
		const FString Name = FPaths::GetCleanFilename(Path);
		Leftovers += Name == TEXT("8E1D46DBC38F4A789939D781E1B91520") ? "" : Name.ToUTF8() + " ";
		return true;
	});
	EXPECT_EQ(Leftovers, "") << "only the orphan-owner file stays";

	int32 Processes = 0;
	for (const FSession& Session : Sessions)
	{
		Processes += 1 + int32(Session.Subsidiaries.size());
	}
	std::printf("Session recovery (seed %u): %d sessions crashed (%d processes killed by SIGKILL); %d summarised exactly once "
		"(%d of them after the hour of quiet), %d summarised more than once, %d discarded unsent as older than 30 days, "
		"%d pending while younger than an hour, %d deleted unsent without a principal file, %d left no file, %d lost\n",
		Seed, SessionCount, Processes, After.Summarised - After.Duplicated, After.Summarised - BeforeTheHour.Summarised,
		After.Duplicated, After.Abandoned, BeforeTheHour.Waiting, After.NoPrincipalFile, After.NoFiles, After.Lost);
}
