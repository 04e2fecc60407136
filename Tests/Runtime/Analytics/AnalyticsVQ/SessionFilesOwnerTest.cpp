// The election of the process that owns orphan groups: one principal per process name in this
// process and across real ones, an owner that is killed or ends normally, an owner file that cannot
// be read (or is a link elsewhere), the machine-wide lock held by another process, and another
// local user who makes the lock directory first.
#include "SummaryTestSupport.h"

#include "ChildProcess.h"
#include "Guid.h"
#include "LoopbackServer.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <memory>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
	struct FPrincipalChild
	{
		std::unique_ptr<FChildProcess> Process;
		bool bOwner = false;
	};

	// Starts a principal of ProcessName in Dir and waits until it has made its manager and store.
	FPrincipalChild StartPrincipal(const FTempDir& Dir, const TCHAR* ProcessName, const TCHAR* Group)
	{
		FPrincipalChild Child;
		Child.Process = std::make_unique<FChildProcess>(TEXT("SummaryProcessChild"), TArray<FString>{
			TEXT("--dir=") + Dir.Path(), FString(TEXT("--name=")) + ProcessName, FString(TEXT("--group=")) + Group,
			TEXT("--session={S}"), TEXT("--int=Level:1") });
		FString Line;
		EXPECT_TRUE(Child.Process->ReadLine(Line)) << "the child wrote nothing";
		EXPECT_TRUE(Line.StartsWith(TEXT("ready owner="))) << Line.ToUTF8();
		Child.bOwner = Line.StartsWith(TEXT("ready owner=1"));
		return Child;
	}

	int64 StoredOwner(const FTempDir& Dir, const TCHAR* ProcessName)
	{
		FAnalyticsPropertyStore Store;
		uint32 Owner = 0;
		if (!Store.Load(Dir.File(OwnerFileName)) || Store.Get(ProcessName, Owner) != FAnalyticsPropertyStore::Success)
		{
			return -1;
		}
		return Owner;
	}
}

TEST(SessionFilesOwnerTest, OwnerFileElectsOnePrincipalPerName)
{
	FOwnerLockGate Gate;
	FTempDir Dir;
	auto First = MakePrincipal(Dir, TEXT("Game"), TEXT("A"));
	auto Second = MakePrincipal(Dir, TEXT("Game"), TEXT("B"));
	auto OtherName = MakePrincipal(Dir, TEXT("Editor"), TEXT("C"));
	FAnalyticsSessionSummaryManager Subsidiary(TEXT("Server"), TEXT("A"), Self() + 1, Dir.Path());
	EXPECT_TRUE(First->IsOrphanGroupsOwner());
	EXPECT_FALSE(Second->IsOrphanGroupsOwner());
	EXPECT_TRUE(OtherName->IsOrphanGroupsOwner());
	EXPECT_FALSE(Subsidiary.IsOrphanGroupsOwner());
	EXPECT_EQ(StoredOwner(Dir, TEXT("Game")), Self());
	EXPECT_EQ(StoredOwner(Dir, TEXT("Server")), -1);

	// The one that lost never retries; the owner gives its entry back when it goes.
	Second.reset();
	EXPECT_EQ(StoredOwner(Dir, TEXT("Game")), Self());
	First.reset();
	EXPECT_EQ(StoredOwner(Dir, TEXT("Game")), 0);
	EXPECT_TRUE(MakePrincipal(Dir, TEXT("GAME"), TEXT("D"))->IsOrphanGroupsOwner());

	// An entry naming a process that no longer runs is free.
	{
		FAnalyticsPropertyStore Store;
		ASSERT_TRUE(Store.Load(Dir.File(OwnerFileName)));
		ASSERT_EQ(Store.Set(TEXT("Game"), DeadPid), FAnalyticsPropertyStore::Success);
	}
	EXPECT_TRUE(MakePrincipal(Dir, TEXT("Game"), TEXT("E"))->IsOrphanGroupsOwner());
}


TEST(SessionFilesOwnerTest, UnreadableOwnerFileIsDeletedAndGivesNoOwnership)
{
	FOwnerLockGate Gate;
	FTempDir Dir;
	FTempDir Outside;
	const FString Target = Outside.File(TEXT("Target"));
	WriteStore(Target, [](FAnalyticsPropertyStore& Store) { Store.Set(TEXT("Game"), 0u); });

	struct { const char* What; TFunction<void(const FString&)> Make; } Cases[] = {
		{ "garbage", [](const FString& Path) {
			const int Fd = open(Path.ToUTF8().c_str(), O_WRONLY | O_CREAT, 0600);
			ASSERT_EQ(write(Fd, "not a store at all", 18), 18);
			close(Fd);
		} },
		{ "symbolic link", [&Target](const FString& Path) { ASSERT_EQ(symlink(Target.ToUTF8().c_str(), Path.ToUTF8().c_str()), 0); } },
	};
	for (const auto& Case : Cases)
	{
		const FString OwnerFile = Dir.File(OwnerFileName);
		Case.Make(OwnerFile);
		EXPECT_FALSE(MakePrincipal(Dir, TEXT("Game"), TEXT("G1"))->IsOrphanGroupsOwner()) << Case.What;
		struct stat Info;
		EXPECT_NE(lstat(OwnerFile.ToUTF8().c_str(), &Info), 0) << Case.What;
		EXPECT_TRUE(MakePrincipal(Dir, TEXT("Game"), TEXT("G1"))->IsOrphanGroupsOwner()) << Case.What;
		ASSERT_TRUE(IFileManager::Get().Delete(OwnerFile));
	}
	// The link's target was neither written nor removed.
	FAnalyticsPropertyStore Store;
	uint32 Value = 1;
	ASSERT_TRUE(Store.Load(Target));
	EXPECT_EQ(Store.Get(TEXT("Game"), Value), FAnalyticsPropertyStore::Success);
	EXPECT_EQ(Value, 0u);
}

TEST(SessionFilesOwnerTest, OnePrincipalOfANameOwnsOrphansAndTheNextTakesOver)
{
	FOwnerLockGate Gate;
	FTempDir Dir;
	FPrincipalChild First = StartPrincipal(Dir, TEXT("Game"), TEXT("A"));
	FPrincipalChild Second = StartPrincipal(Dir, TEXT("Game"), TEXT("B"));
	FPrincipalChild Editor = StartPrincipal(Dir, TEXT("Editor"), TEXT("C"));
	EXPECT_TRUE(First.bOwner);
	EXPECT_FALSE(Second.bOwner);
	EXPECT_TRUE(Editor.bOwner);
	EXPECT_EQ(StoredOwner(Dir, TEXT("Game")), First.Process->GetPid());

	// Killed, the owner leaves its id behind; it names no running process, so the next one takes over.
	ASSERT_TRUE(First.Process->Kill(SIGKILL));
	EXPECT_EQ(First.Process->Wait(), -SIGKILL);
	EXPECT_EQ(StoredOwner(Dir, TEXT("Game")), First.Process->GetPid());
	FPrincipalChild Third = StartPrincipal(Dir, TEXT("Game"), TEXT("D"));
	EXPECT_TRUE(Third.bOwner);
	EXPECT_EQ(StoredOwner(Dir, TEXT("Game")), Third.Process->GetPid());

	// The principal that lost the first election never retries, even now that the owner is gone.
	ASSERT_TRUE(Third.Process->Kill(SIGTERM));
	EXPECT_EQ(Third.Process->Wait(), 0);
	EXPECT_EQ(StoredOwner(Dir, TEXT("Game")), 0);
	ASSERT_TRUE(Second.Process->Kill(SIGTERM));
	EXPECT_EQ(Second.Process->Wait(), 0);
	EXPECT_EQ(StoredOwner(Dir, TEXT("Game")), 0);

	EXPECT_TRUE(StartPrincipal(Dir, TEXT("Game"), TEXT("E")).bOwner);
	EXPECT_EQ(StoredOwner(Dir, TEXT("Editor")), Editor.Process->GetPid());
}

TEST(SessionFilesOwnerTest, LockHeldByAnotherProcessLeavesThePrincipalWithoutOwnership)
{
	FOwnerLockGate Gate;
	FTempDir Dir;
	auto Holder = std::make_unique<FChildProcess>(TEXT("SummaryProcessChild"), TArray<FString>{ TEXT("--hold-lock=1") });
	FString Line;
	ASSERT_TRUE(Holder->ReadLine(Line));
	ASSERT_EQ(Line, TEXT("locked"));

	{
		FAnalyticsSessionSummaryManager Busy(TEXT("Game"), TEXT("G1"), TEXT("U"), TEXT("A"), TEXT("1"), TEXT("S"), Dir.Path());
		EXPECT_FALSE(Busy.IsOrphanGroupsOwner());
		EXPECT_FALSE(IFileManager::Get().FileExists(Dir.File(OwnerFileName)));
	}

	// The kernel drops the lock of a process that dies.
	ASSERT_TRUE(Holder->Kill(SIGKILL));
	Holder->Wait();
	FAnalyticsSessionSummaryManager Free(TEXT("Game"), TEXT("G1"), TEXT("U"), TEXT("A"), TEXT("1"), TEXT("S"), Dir.Path());
	EXPECT_TRUE(Free.IsOrphanGroupsOwner());
}

TEST(SessionFilesOwnerTest, ALockDirectoryMadeFirstByAnotherUserBlocksNoOrphanRecovery)
{
	// Two uids that name no account: the one the principal runs as, and the one that attacks it.
	constexpr uid_t Victim = 64917;
	constexpr uid_t Attacker = 64918;
	const char* const Setpriv = "/usr/bin/setpriv";
	if (geteuid() != 0 || access(Setpriv, X_OK) != 0 || getpwuid(Victim) || getpwuid(Attacker))
	{
		GTEST_SKIP() << "acting as two other users needs root, " << Setpriv << " and two spare uids";
	}
	const auto As = [Setpriv](uid_t Uid, TArray<FString> Command) {
		TArray<FString> Args = { FString::Printf(TEXT("--reuid=%u"), unsigned(Uid)), FString::Printf(TEXT("--regid=%u"), unsigned(Uid)),
			TEXT("--clear-groups") };
		for (const FString& Part : Command)
		{
			Args.Add(Part);
		}
		return Args;
	};
	FTempDir Root;
	ASSERT_EQ(chmod(Root.Native().c_str(), 0755), 0);
	for (const TCHAR* Sub : { TEXT("home"), TEXT("home/store"), TEXT("home/state") })
	{
		ASSERT_EQ(mkdir(Root.Native(Sub).c_str(), 0700), 0);
		ASSERT_EQ(chown(Root.Native(Sub).c_str(), Victim, Victim), 0);
	}

	// The attack: the directory a lock under /tmp would have, made first; the victim's own state
	// directory stays out of reach.
	struct FRemoveWhenDone
	{
		std::string Path;
		~FRemoveWhenDone() { rmdir(Path.c_str()); }
	} Predictable{ "/tmp/vq-locks-" + std::to_string(Victim) };
	FChildProcess MakePredictable(FString::FromUTF8(Setpriv), As(Attacker, { TEXT("/bin/mkdir"), TEXT("-p"), FString::FromUTF8(Predictable.Path.c_str()) }));
	EXPECT_EQ(MakePredictable.Wait(), 0);
	FChildProcess MakePrivate(FString::FromUTF8(Setpriv), As(Attacker, { TEXT("/bin/mkdir"), Root.File(TEXT("home/state/vq-locks")) }));
	EXPECT_NE(MakePrivate.Wait(), 0);

	// A crashed session of the victim, quiet for two hours.
	const FString Orphan = Root.File(FString::Printf(TEXT("home/store/Old_%u_%u_0_Game"), DeadPid, DeadPid));
	const FString OldSession = FGuid::NewGuid().ToString(EGuidFormats::DigitsWithHyphensInBraces);
	WriteStore(Orphan, [&OldSession](FAnalyticsPropertyStore& Store) {
		Store.Set(TEXT("Internal.UserId"), TEXT("OldPlayer"));
		Store.Set(TEXT("Internal.AppId"), TEXT("OldApp"));
		Store.Set(TEXT("Internal.AppVersion"), TEXT("0.9"));
		Store.Set(TEXT("Internal.SessionId"), OldSession);
	});
	ASSERT_TRUE(IFileManager::Get().SetTimeStamp(Orphan, FDateTime::UtcNow() - FTimespan::FromHours(2.0)));
	ASSERT_EQ(chown(Orphan.ToUTF8().c_str(), Victim, Victim), 0);

	FLoopbackServer Server;
	FChildProcess Principal(FString::FromUTF8(Setpriv),
		As(Victim, { FChildProcess::ExecutablePath(TEXT("SummaryProcessChild")), TEXT("--dir=") + Root.File(TEXT("home/store")), TEXT("--name=Game"),
			TEXT("--group=New"), TEXT("--user=Player"), TEXT("--app=NewApp"), TEXT("--version=1.0"), TEXT("--session={NEW}"),
			TEXT("--server=") + Server.BaseUrlText(), TEXT("--provider-session={NEW}"), TEXT("--orphan-pass=1") }),
		{ TEXT("XDG_STATE_HOME=") + Root.File(TEXT("home/state")), TEXT("XDG_RUNTIME_DIR="), TEXT("XDG_CONFIG_HOME=") + Root.File(TEXT("home")),
			TEXT("HOME=") + Root.File(TEXT("home")) });
	FString Line;
	EXPECT_TRUE(Principal.ReadLine(Line)) << "the principal wrote nothing";
	EXPECT_TRUE(Line.StartsWith(TEXT("ready owner=1"))) << Line.ToUTF8();
	ASSERT_TRUE(Server.WaitForRequests(1));
	const auto Found = Summaries(Server);
	ASSERT_EQ(Found.size(), 1u);
	EXPECT_EQ(Found[0].first.Param("SessionID"), OldSession.ToUTF8());
	EXPECT_FALSE(IFileManager::Get().FileExists(Orphan));
	ASSERT_TRUE(Principal.Kill(SIGTERM));
	EXPECT_EQ(Principal.Wait(), 0);
}
