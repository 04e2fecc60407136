// The summary manager's life in one process: what Shutdown sends or deletes in each role, the
// orphan pass of Tick and its schedule, the user id in live stores, and the shutdown type texts.
// Other processes of a group are stood in for by managers given ids of processes that do not run.
#include "SummaryTestSupport.h"

#include "TestClock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

namespace
{
	// All managers of a test share one directory, so each finds the files the others left there.
	// They are locals of the test body and are therefore gone before these members are destroyed.
	class SummaryManagerTest : public ::testing::Test
	{
	protected:
		// Passing one id as both the process and its principal is what makes a principal; 0 stands
		// for this process. The session id is the group in braces, so group G1 gives "{G1}" and a
		// sent summary shows which group it came from.
		std::unique_ptr<FAnalyticsSessionSummaryManager> MakePrincipal(const TCHAR* Name, const TCHAR* Group, uint32 Pid = 0)
		{
			const uint32 Id = Pid ? Pid : Self();
			return std::make_unique<FAnalyticsSessionSummaryManager>(Name, Group, Id, Id, TEXT("User"), TEXT("App"), TEXT("1.0"),
				FString::Printf(TEXT("{%s}"), Group), Dir.Path());
		}

		// The four identity texts stay empty, so the identities in a summary that a subsidiary
		// sends can only come from a principal's store.
		std::unique_ptr<FAnalyticsSessionSummaryManager> MakeSubsidiary(const TCHAR* Name, const TCHAR* Group, uint32 Pid, uint32 Principal)
		{
			return std::make_unique<FAnalyticsSessionSummaryManager>(Name, Group, Pid, Principal, FString(), FString(), FString(), FString(), Dir.Path());
		}

		// Makes a store, records Key = Value and releases it, as a process does before Shutdown.
		static FString Record(FAnalyticsSessionSummaryManager& Manager, const TCHAR* Key, int32 Value)
		{
			// This is the only reference the test holds, and it ends on return. The file stays on
			// disk for a later Shutdown or orphan pass.
			TSharedPtr<FAnalyticsPropertyStore> Store = Manager.MakeStore(1024);
			EXPECT_TRUE(Store.IsValid());
			Store->Set(Key, Value);
			Store->Flush(false, FTimespan::MaxValue());
			return Store->GetPathname();
		}

		// An ended session of an earlier principal of the same name, quiet for two hours.
		void WriteOrphan(const TCHAR* Group, uint32 Pid, const TCHAR* Name = TEXT("Game"))
		{
			// This manager has no sender and goes out of scope without a Shutdown, so nothing
			// sends or deletes its file.
			auto Earlier = MakePrincipal(Name, Group, Pid);
			const FString Path = Record(*Earlier, TEXT("Level"), 1);
			// The file is aged only after Record has written it, since a later write would renew
			// the time stamp.
			ASSERT_TRUE(IFileManager::Get().SetTimeStamp(Path, Clock.GetUtc() - FTimespan::FromHours(2.0)));
		}

		int32 FileCount() const { return SessionFileCount(Dir); }

		FOwnerLockGate Gate;
		// UTC starts at the real time because the file system stamps new files by the real clock,
		// and file ages only make sense if both agree.
		FHostTestClock Clock{ 1000.0, FDateTime::UtcNow() };
		FTempDir Dir;
		TSharedRef<FRecordingSender> Sender = MakeShared<FRecordingSender>();
	};
}

TEST_F(SummaryManagerTest, PrincipalShutdownSendsItsOwnSessionOrDiscardsIt)
{
	auto Principal = MakePrincipal(TEXT("Game"), TEXT("G1"));
	Principal->SetSender(Sender);
	Record(*Principal, TEXT("Level"), 5);
	Principal->Shutdown(false);

	ASSERT_EQ(Sender->Sent.Num(), 1);
	const FSentSummary& Sent = Sender->Sent[0];
	EXPECT_EQ(Sent.UserId, TEXT("User"));
	EXPECT_EQ(Sent.AppId, TEXT("App"));
	EXPECT_EQ(Sent.AppVersion, TEXT("1.0"));
	EXPECT_EQ(Sent.SessionId, TEXT("{G1}"));
	// The recorded property comes first, followed by the three the manager adds: SessionId,
	// DelayedSend and SentFrom. User id, app id and version are passed separately and do not count
	// here.
	ASSERT_EQ(Sent.Properties.Num(), 4);
	EXPECT_EQ(Sent.Properties[0].GetName(), TEXT("Level"));
	EXPECT_EQ(Sent.Value(TEXT("Level")), TEXT("5"));
	EXPECT_EQ(Sent.Value(TEXT("SessionId")), TEXT("{G1}"));
	EXPECT_EQ(Sent.Value(TEXT("DelayedSend")), TEXT("false"));
	EXPECT_EQ(Sent.Value(TEXT("SentFrom")), TEXT("Game"));
	EXPECT_EQ(FileCount(), 0);

	// Usable again after Shutdown; discarding deletes without sending, and no files send nothing.
	Record(*Principal, TEXT("Level"), 6);
	Principal->Shutdown(true);
	EXPECT_EQ(FileCount(), 0);
	Principal->Shutdown(false);
	EXPECT_EQ(Sender->Sent.Num(), 1);
}

TEST_F(SummaryManagerTest, WithoutASenderFilesStayUnlessDiscarded)
{
	auto Principal = MakePrincipal(TEXT("Game"), TEXT("G1"));
	Record(*Principal, TEXT("Level"), 5);
	Principal->Shutdown(false);
	EXPECT_EQ(FileCount(), 1);

	// A sender set later reads the files that are still there.
	Principal->SetSender(Sender);
	// The null sender replaces the one just set before any Shutdown could use it, so the next
	// Shutdown(false) again keeps the file.
	Principal->SetSender(nullptr);
	Principal->Shutdown(false);
	EXPECT_EQ(FileCount(), 1);
	Principal->Shutdown(true);
	EXPECT_EQ(FileCount(), 0);
	EXPECT_EQ(Sender->Sent.Num(), 0);
}

TEST_F(SummaryManagerTest, TheLastProcessOfTheGroupToShutDownSends)
{
	// The principal (this process) is running, so its subsidiary's Shutdown sends nothing.
	auto Principal = MakePrincipal(TEXT("Game"), TEXT("G1"));
	// The process ids decide who is last: the subsidiary sees its principal's id running, while
	// the principal later sees only an id that does not run.
	auto Subsidiary = MakeSubsidiary(TEXT("Server"), TEXT("G1"), DeadPid, Self());
	Principal->SetSender(Sender);
	Subsidiary->SetSender(Sender);
	Record(*Principal, TEXT("Level"), 1);
	Record(*Subsidiary, TEXT("Players"), 8);
	Subsidiary->Shutdown(false);
	EXPECT_EQ(Sender->Sent.Num(), 0);
	EXPECT_EQ(FileCount(), 2);
	// Both files go into a single summary: Players comes from the subsidiary's store, while
	// SentFrom names the manager that sent it.
	Principal->Shutdown(false);
	ASSERT_EQ(Sender->Sent.Num(), 1);
	EXPECT_EQ(Sender->Sent[0].Value(TEXT("Players")), TEXT("8"));
	EXPECT_EQ(Sender->Sent[0].Value(TEXT("SentFrom")), TEXT("Game"));

	// The other way round: a subsidiary (this process) outlives its principal and sends with the
	// identity from the principal's store.
	auto EndedPrincipal = MakePrincipal(TEXT("Game"), TEXT("G2"), DeadPid + 1);
	auto LastSubsidiary = MakeSubsidiary(TEXT("Server"), TEXT("G2"), Self(), DeadPid + 1);
	LastSubsidiary->SetSender(Sender);
	Record(*EndedPrincipal, TEXT("Level"), 2);
	Record(*LastSubsidiary, TEXT("Players"), 3);
	LastSubsidiary->Shutdown(false);
	// The sender is shared with the first half of the test, so this group's summary is the second
	// one, at index 1.
	ASSERT_EQ(Sender->Sent.Num(), 2);
	const FSentSummary& Sent = Sender->Sent[1];
	EXPECT_EQ(Sent.UserId, TEXT("User"));
	EXPECT_EQ(Sent.AppId, TEXT("App"));
	EXPECT_EQ(Sent.AppVersion, TEXT("1.0"));
	EXPECT_EQ(Sent.SessionId, TEXT("{G2}"));
	// The group's last Shutdown counts as a prompt send even when a subsidiary does it; the orphan
	// pass is what reports "true".
	EXPECT_EQ(Sent.Value(TEXT("DelayedSend")), TEXT("false"));
	EXPECT_EQ(Sent.Value(TEXT("SentFrom")), TEXT("Server"));
	EXPECT_EQ(FileCount(), 0);
}

TEST_F(SummaryManagerTest, OrphanPassRunsAtOnceThenEvery300Seconds)
{
	WriteOrphan(TEXT("Old1"), DeadPid);
	auto Owner = MakePrincipal(TEXT("Game"), TEXT("Mine"));
	ASSERT_TRUE(Owner->IsOrphanGroupsOwner());
	Record(*Owner, TEXT("Level"), 9);
	Owner->SetSender(Sender);

	Owner->Tick();
	EXPECT_EQ(Sender->Sent.Num(), 0) << "no time has passed since construction";
	Clock.Advance(0.5);
	Owner->Tick();
	ASSERT_EQ(Sender->Sent.Num(), 1);
	EXPECT_EQ(Sender->Sent[0].SessionId, TEXT("{Old1}"));
	EXPECT_EQ(Sender->Sent[0].Value(TEXT("DelayedSend")), TEXT("true"));
	EXPECT_EQ(FileCount(), 1) << "the owner's own group waits for its Shutdown";

	WriteOrphan(TEXT("Old2"), DeadPid + 1);
	Clock.Advance(299.0);
	Owner->Tick();
	// The interval runs from the last pass, not from construction: that pass ran at 1000.5, so
	// 1299.5 is too early and 1300.5, exactly 300 seconds later, is still not due. Only 1300.51 is
	// past the limit.
	Clock.Advance(1.0);
	Owner->Tick();
	EXPECT_EQ(Sender->Sent.Num(), 1);
	Clock.Advance(0.01);
	Owner->Tick();
	ASSERT_EQ(Sender->Sent.Num(), 2);
	EXPECT_EQ(Sender->Sent[1].SessionId, TEXT("{Old2}"));
}

TEST_F(SummaryManagerTest, TickNeedsASenderAndOwnership)
{
	WriteOrphan(TEXT("Old1"), DeadPid);
	auto Owner = MakePrincipal(TEXT("Game"), TEXT("Mine"));
	// Ownership goes to one manager at a time, and Owner was made first. Each of the two then
	// lacks one condition: Owner has no sender, NotOwner has no ownership.
	auto NotOwner = MakePrincipal(TEXT("Game"), TEXT("Also"));
	ASSERT_TRUE(Owner->IsOrphanGroupsOwner());
	ASSERT_FALSE(NotOwner->IsOrphanGroupsOwner());
	NotOwner->SetSender(Sender);

	Clock.Advance(1.0);
	Owner->Tick();
	NotOwner->Tick();
	EXPECT_EQ(Sender->Sent.Num(), 0);
	EXPECT_EQ(FileCount(), 1);

	// The Tick without a sender did not use up the schedule.
	Owner->SetSender(Sender);
	// Had the earlier Tick counted as a pass, the next would be 300 seconds away and this one
	// second would not be enough.
	Clock.Advance(1.0);
	Owner->Tick();
	EXPECT_EQ(Sender->Sent.Num(), 1);
}

TEST_F(SummaryManagerTest, SetUserIdReachesEveryLiveStore)
{
	auto Principal = MakePrincipal(TEXT("Game"), TEXT("G1"));
	// No store exists yet, so the manager has to keep this id itself; First shows it below.
	Principal->SetUserId(TEXT("Early"));
	TSharedPtr<FAnalyticsPropertyStore> First = Principal->MakeStore(1024);
	TSharedPtr<FAnalyticsPropertyStore> Second = Principal->MakeStore(1024);
	TSharedPtr<FAnalyticsPropertyStore> Released = Principal->MakeStore(1024);
	const FString ReleasedPath = Released->GetPathname();
	Released.Reset();
	auto Subsidiary = MakeSubsidiary(TEXT("Server"), TEXT("G1"), DeadPid, Self());
	TSharedPtr<FAnalyticsPropertyStore> Other = Subsidiary->MakeStore(1024);

	auto StoredUserId = [](const FString& Path) {
		FAnalyticsPropertyStore Reader;
		FString Value(TEXT("<none>"));
		EXPECT_TRUE(Reader.Load(Path));
		Reader.Get(TEXT("Internal.UserId"), Value);
		return Value;
	};
	EXPECT_EQ(StoredUserId(First->GetPathname()), TEXT("Early"));
	Principal->SetUserId(TEXT("Late"));
	Subsidiary->SetUserId(TEXT("Sub"));
	// Read after both calls, so this also shows that the subsidiary's id does not spill into the
	// principal's stores, though they share group and directory.
	EXPECT_EQ(StoredUserId(First->GetPathname()), TEXT("Late"));
	EXPECT_EQ(StoredUserId(Second->GetPathname()), TEXT("Late"));
	// This file holds neither id: the third store did not show "Early" although it was made after
	// that call, and it was released before "Late".
	EXPECT_EQ(StoredUserId(ReleasedPath), TEXT("<none>"));
	EXPECT_EQ(StoredUserId(Other->GetPathname()), TEXT("Sub"));
}

TEST_F(SummaryManagerTest, StoresMayBeReleasedOnAnotherThreadDuringSetUserId)
{
	auto Subsidiary = MakeSubsidiary(TEXT("Server"), TEXT("G1"), DeadPid, DeadPid + 1);
	TArray<TSharedPtr<FAnalyticsPropertyStore>> Stores;
	for (int32 Index = 0; Index < 16; ++Index)
	{
		Stores.Add(Subsidiary->MakeStore(1024));
	}
	std::atomic<bool> bGo{ false };
	std::thread Releaser([&]() {
		// Spinning instead of sleeping lets the releases start as soon as the flag is set, so that
		// they can overlap the SetUserId rounds.
		while (!bGo.load())
		{
		}
		for (TSharedPtr<FAnalyticsPropertyStore>& Store : Stores)
		{
			Store.Reset();
		}
	});
	bGo.store(true);
	for (int32 Round = 0; Round < 8; ++Round)
	{
		Subsidiary->SetUserId(FString::Printf(TEXT("User%d"), Round));
	}
	// Joining comes first because the thread uses Stores and bGo by reference. After it all 16
	// stores are released, so the pruning meets only dead entries, and the manager must still make
	// a new store.
	Releaser.join();
	Subsidiary->PruneTrackedPropertyStores();
	EXPECT_TRUE(Subsidiary->MakeStore(1024).IsValid());
}

TEST(SummaryManagerLexTest, ShutdownTypeTexts)
{
	// Codes 0 to 4 have texts of their own; values just outside on either side, and one far
	// beyond, must fall back to "Unknown".
	struct { int32 Code; const TCHAR* Text; } Cases[] = {
		{ 0, TEXT("Shutdown") }, { 1, TEXT("Terminated") }, { 2, TEXT("Debugger") }, { 3, TEXT("Crashed") },
		{ 4, TEXT("AbnormalShutdown") }, { 5, TEXT("Unknown") }, { -1, TEXT("Unknown") }, { 1 << 30, TEXT("Unknown") },
	};
	for (const auto& Case : Cases)
	{
		// Compared with case because FString's == ignores it and would let a change of capitals
		// pass.
		EXPECT_TRUE(FString(LexToString(EAnalyticsSessionShutdownType(Case.Code))).Equals(Case.Text, ESearchCase::CaseSensitive)) << Case.Code;
	}
	EXPECT_TRUE(FString(FAnalyticsSessionSummaryManager::ShutdownTypeCodeProperty.Key).Equals(TEXT("ShutdownTypeCode"), ESearchCase::CaseSensitive));
	EXPECT_TRUE(FString(FAnalyticsSessionSummaryManager::IsUserLoggingOutProperty.Key).Equals(TEXT("IsUserLoggingOut"), ESearchCase::CaseSensitive));
}
