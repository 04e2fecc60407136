// Merging a group's stores into one summary (key collisions, reserved and internal keys, the added
// attributes, unreadable and already merged files), and what a summary pass does with an orphan
// group in each state: sent with its stored identity, left for later, or deleted unsent; a file
// dated ahead of the clock, and a group whose files can be neither marked nor deleted.
#include "SummaryTestSupport.h"

#include "LogCapture.h"
#include "TestClock.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <memory>
#include <sys/ioctl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{
	// One property as text; Fill picks the stored type from Type, so the same digits can be
	// written as an integer or as a string.
	struct FValue
	{
		const char* Type; // "int", "text" or "bool"
		const TCHAR* Key;
		const TCHAR* Value;
	};

	enum class EFileKind
	{
		Store,
		Garbage,
		Link, // a symbolic link to a readable store outside the directory
	};

	// One file of a group, to be written by WriteFile. It is the principal's file when Pid equals
	// the principal passed there.
	struct FGroupFile
	{
		uint32 Pid;
		const TCHAR* ProcessName;
		std::vector<FValue> Values;
		EFileKind Kind = EFileKind::Store;
		// Two hours, which is past the hour of quiet an orphan group needs, so a case sets an age
		// only when the age is what it tests. A negative age dates the file ahead of the clock.
		double AgeSeconds = 7200.0;
	};

	// ASSERT_EQ only returns from this function, so after a failed Set the caller carries on with
	// a partly filled store and the test is already marked as failed.
	void Fill(FAnalyticsPropertyStore& Store, const std::vector<FValue>& Values)
	{
		for (const FValue& Value : Values)
		{
			const std::string Type = Value.Type;
			if (Type == "int")
			{
				ASSERT_EQ(Store.Set(Value.Key, int32(std::stol(FString(Value.Value).ToUTF8()))), FAnalyticsPropertyStore::Success);
			}
			else if (Type == "bool")
			{
				ASSERT_EQ(Store.Set(Value.Key, FString(Value.Value) == TEXT("true")), FAnalyticsPropertyStore::Success);
			}
			else
			{
				ASSERT_EQ(Store.Set(Value.Key, FString(Value.Value)), FAnalyticsPropertyStore::Success);
			}
		}
		Store.Flush(false, FTimespan::MaxValue());
	}

	// Writes one file of group Group (principal Principal) as File describes; returns its path.
	FString WriteFile(const FTempDir& Dir, const FTempDir& Outside, const TCHAR* Group, uint32 Principal, const FGroupFile& File, FDateTime Now)
	{
		const FString Path = SessionFile(Dir, Group, Principal, File.Pid, File.ProcessName);
		FAnalyticsPropertyStore Store;
		if (File.Kind == EFileKind::Garbage)
		{
			// The text is exactly 20 bytes without its terminator, and the file is far from being
			// a store, so loading it has to fail.
			const int Fd = open(Path.ToUTF8().c_str(), O_WRONLY | O_CREAT, 0600);
			EXPECT_EQ(write(Fd, "garbage, not a store", 20), 20);
			close(Fd);
		}
		else if (File.Kind == EFileKind::Link)
		{
			// The target keeps the file name the link has, so only its being a link sets it apart
			// from an ordinary store of the group.
			const FString Target = Outside.File(FPaths::GetCleanFilename(Path));
			EXPECT_TRUE(Store.Create(Target, 1024));
			Fill(Store, File.Values);
			EXPECT_EQ(symlink(Target.ToUTF8().c_str(), Path.ToUTF8().c_str()), 0);
			// A link leaves here without being dated, so AgeSeconds has no effect on it.
			return Path;
		}
		else
		{
			EXPECT_TRUE(Store.Create(Path, 1024));
			Fill(Store, File.Values);
		}
		// Dated after the content is written, since writing would set the time to the present
		// again. With AgeSeconds 1800 the file is half an hour older than Now; with -86400 it is a
		// day ahead.
		EXPECT_TRUE(IFileManager::Get().SetTimeStamp(Path, Now - FTimespan::FromSeconds(File.AgeSeconds)));
		return Path;
	}

	// An attribute as text: Name="text" for strings, Name=text for bare JSON.
	std::string Describe(const FAnalyticsEventAttribute& Attribute)
	{
		// The quotes make the type visible in a comparison: the integer 2 gives Level=2, while the
		// string gives Level="2". The text is not escaped.
		const std::string Value = Attribute.GetValue().ToUTF8();
		return Attribute.GetName().ToUTF8() + "=" + (Attribute.IsJsonFragment() ? Value : "\"" + Value + "\"");
	}

	std::vector<std::string> Describe(const TArray<FAnalyticsEventAttribute>& Attributes)
	{
		std::vector<std::string> Result;
		for (const FAnalyticsEventAttribute& Attribute : Attributes)
		{
			Result.push_back(Describe(Attribute));
		}
		return Result;
	}

	// The four stored values an orphan summary is sent with. A group lacking one of them is
	// deleted unsent, as the "identity incomplete" case shows.
	std::vector<FValue> Identity(const TCHAR* SessionId = TEXT("{OLD}"))
	{
		return { { "text", TEXT("Internal.UserId"), TEXT("OldUser") }, { "text", TEXT("Internal.AppId"), TEXT("OldApp") },
			{ "text", TEXT("Internal.AppVersion"), TEXT("0.9") }, { "text", TEXT("Internal.SessionId"), SessionId } };
	}

	// Sets the immutable attribute on paths and clears it again when destroyed, so the directory
	// can be removed. Needs CAP_LINUX_IMMUTABLE and a file system that keeps the attribute.
	class FImmutable
	{
	public:
		~FImmutable()
		{
			for (const std::string& Path : Paths)
			{
				Change(Path, false);
			}
		}

		bool Add(const FString& Path)
		{
			// Recorded before the change is tried, so the destructor clears the attribute whatever
			// Change returned.
			Paths.push_back(Path.ToUTF8());
			return Change(Paths.back(), true);
		}

	private:
		static bool Change(const std::string& Path, bool bOn)
		{
			// Opened for reading, because an immutable file can't be opened for writing and the
			// destructor has to reach it again. This also works for a directory.
			const int Fd = open(Path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
			int Flags = 0;
			// The present flags are read first so that only the immutable bit changes; if reading
			// fails, nothing is set.
			bool bDone = Fd >= 0 && ioctl(Fd, FS_IOC_GETFLAGS, &Flags) == 0;
			Flags = bOn ? (Flags | FS_IMMUTABLE_FL) : (Flags & ~FS_IMMUTABLE_FL);
			bDone = bDone && ioctl(Fd, FS_IOC_SETFLAGS, &Flags) == 0;
			if (Fd >= 0)
			{
				close(Fd);
			}
			return bDone;
		}

		std::vector<std::string> Paths;
	};

	std::vector<FValue> Join(std::vector<FValue> First, const std::vector<FValue>& Second)
	{
		First.insert(First.end(), Second.begin(), Second.end());
		return First;
	}
}

// Each case writes one group, merges it once and compares the whole attribute list in order, so a
// key that moves fails the test just as a wrong value does.
TEST(SummaryAggregationTest, MergesStoresByTheKeyRules)
{
	const uint32 P = DeadPid;
	struct FCase
	{
		const char* Name;
		std::vector<FGroupFile> Files;
		const TCHAR* GroupId;
		bool bSendable;
		std::vector<std::string> Expected;
		std::vector<const char*> Warnings;
	};
	// Keys collide without regard to case, and the number goes up across the group: Level from the
	// second file becomes Level_1, from the third Level_2, and level from the fourth level_3. A
	// renamed value turns into a string, so the integer 2 is expected as "2". ShutdownType comes
	// from the first shutdown code: 3 gives Crashed, and 7 gives Unknown even though a later file
	// holds 1.
	const FCase Cases[] = {
		{ "collisions keep the first file's key and number the rest",
			{ { P, TEXT("Game"), { { "int", TEXT("Level"), TEXT("1") } } },
			  { P + 1, TEXT("Server"), { { "int", TEXT("Level"), TEXT("2") } } },
			  { P + 2, TEXT("Client"), { { "text", TEXT("Level"), TEXT("three") }, { "int", TEXT("Fresh"), TEXT("5") } } },
			  { P + 3, TEXT("Tool"), { { "int", TEXT("level"), TEXT("4") } } } },
			TEXT("G1"), true,
			{ "Level=1", "Level_1=\"2\"", "Level_2=\"three\"", "Fresh=5", "level_3=\"4\"", "DelayedSend=false", "SentFrom=\"Summariser\"" },
			{ "Renamed key 'Level' from process 'Server' as 'Level_1'. Reason: Key collision between processes of a group.",
			  "Renamed key 'Level' from process 'Client' as 'Level_2'. Reason: Key collision between processes of a group.",
			  "Renamed key 'level' from process 'Tool' as 'level_3'. Reason: Key collision between processes of a group." } },
		{ "reserved keys are renamed and the manager's own are still added",
			{ { P, TEXT("Game"), { { "text", TEXT("shutdowntype"), TEXT("mine") }, { "int", TEXT("ShutdownTypeCode"), TEXT("3") },
				{ "text", TEXT("SentFrom"), TEXT("x") }, { "bool", TEXT("DelayedSend"), TEXT("true") }, { "text", TEXT("MissingDataFrom"), TEXT("y") } } } },
			TEXT("G1"), true,
			{ "ShutdownType=\"Crashed\"", "shutdowntype_1=\"mine\"", "ShutdownTypeCode=3", "SentFrom_1=\"x\"", "DelayedSend_1=\"true\"",
			  "MissingDataFrom_1=\"y\"", "DelayedSend=false", "SentFrom=\"Summariser\"" },
			{ "Renamed key 'shutdowntype' from process 'Game' as 'shutdowntype_1'. Reason: Key name is reserved.",
			  "Renamed key 'SentFrom' from process 'Game' as 'SentFrom_1'. Reason: Key name is reserved.",
			  "Renamed key 'DelayedSend' from process 'Game' as 'DelayedSend_1'. Reason: Key name is reserved.",
			  "Renamed key 'MissingDataFrom' from process 'Game' as 'MissingDataFrom_1'. Reason: Key name is reserved." } },
		{ "the first shutdown code counts, out of range it is Unknown",
			{ { P, TEXT("Game"), { { "int", TEXT("ShutdownTypeCode"), TEXT("7") } } },
			  { P + 1, TEXT("Server"), { { "int", TEXT("ShutdownTypeCode"), TEXT("1") } } } },
			TEXT("G1"), true,
			{ "ShutdownType=\"Unknown\"", "ShutdownTypeCode=7", "ShutdownTypeCode_1=\"1\"", "DelayedSend=false", "SentFrom=\"Summariser\"" },
			{ "Renamed key 'ShutdownTypeCode' from process 'Server' as 'ShutdownTypeCode_1'. Reason: Key collision between processes of a group." } },
		{ "internal keys stay hidden; a recorded SessionId is kept beside the session's",
			{ { P, TEXT("Game"), { { "text", TEXT("SessionId"), TEXT("recorded") }, { "text", TEXT("Internal.SessionId"), TEXT("{S}") },
				{ "text", TEXT("Internal.Custom"), TEXT("c") } } },
			  { P + 1, TEXT("Server"), { { "text", TEXT("internal.sessionid"), TEXT("{Other}") }, { "bool", TEXT("IsUserLoggingOut"), TEXT("true") } } } },
			TEXT("G1"), true,
			{ "SessionId=\"recorded\"", "IsUserLoggingOut=true", "SessionId=\"{S}\"", "DelayedSend=false", "SentFrom=\"Summariser\"" }, {} },
		{ "unreadable subsidiaries are named in file order",
			{ { P, TEXT("Game"), { { "int", TEXT("Level"), TEXT("1") } } },
			  { P + 1, TEXT("Alpha"), {}, EFileKind::Garbage },
			  { P + 2, TEXT("Beta"), { { "int", TEXT("Level"), TEXT("9") } }, EFileKind::Link },
			  { P + 3, TEXT("Alpha"), {}, EFileKind::Garbage } },
			TEXT("G1"), true,
			{ "Level=1", "MissingDataFrom=\"Alpha,Beta,Alpha\"", "DelayedSend=false", "SentFrom=\"Summariser\"" }, {} },
		{ "another group's summary is a delayed one", { { P, TEXT("Game"), {} } }, TEXT("G2"), true,
			{ "DelayedSend=true", "SentFrom=\"Summariser\"" }, {} },
		{ "a group id differing in case is this manager's own", { { P, TEXT("Game"), {} } }, TEXT("g1"), true,
			{ "DelayedSend=false", "SentFrom=\"Summariser\"" }, {} },
		{ "an unreadable principal file drops the group",
			{ { P, TEXT("Game"), {}, EFileKind::Link }, { P + 1, TEXT("Server"), { { "int", TEXT("Level"), TEXT("1") } } } }, TEXT("G1"), false, {}, {} },
		{ "a store merged before drops the group",
			{ { P, TEXT("Game"), { { "int", TEXT("Level"), TEXT("1") } } }, { P + 1, TEXT("Server"), { { "bool", TEXT("Internal.WasProcessed"), TEXT("true") } } } },
			TEXT("G1"), false, {}, {} },
	};

	FHostTestClock Clock(1000.0, FDateTime::UtcNow());
	for (const FCase& Case : Cases)
	{
		SCOPED_TRACE(Case.Name);
		FTempDir Dir;
		FTempDir Outside;
		for (const FGroupFile& File : Case.Files)
		{
			WriteFile(Dir, Outside, TEXT("G1"), P, File, Clock.GetUtc());
		}
		// The manager's own pid differs from the principal's and from those in the cases, so none
		// of the files is its own. Its group is G1, and the id passed to AggregateSummaries
		// decides whether the summary counts as delayed.
		FAnalyticsSessionSummaryManager Manager(TEXT("Summariser"), TEXT("G1"), DeadPid + 100, P, FString(), FString(), FString(), FString(), Dir.Path());
		const auto Groups = Manager.GetSessionFiles();
		ASSERT_EQ(Groups.Num(), 1);
		const auto& Group = *Groups.Find(TEXT("G1"));
		// Garbage and links must be listed too, since a file left out here could not be reported
		// in MissingDataFrom later.
		ASSERT_EQ(Group.PropertyFiles.Num(), int32(Case.Files.size()));

		FLogCapture Log;
		TArray<FAnalyticsEventAttribute> Summary;
		TArray<FAnalyticsEventAttribute> Internal;
		ASSERT_EQ(Manager.AggregateSummaries(Case.GroupId, Group, Summary, Internal), Case.bSendable);
		// A refused group ends the case here; what the output arrays then hold is not checked.
		if (!Case.bSendable)
		{
			continue;
		}
		EXPECT_EQ(Describe(Summary), Case.Expected);
		for (const FAnalyticsEventAttribute& Attribute : Internal)
		{
			// Internal keys are returned apart from the summary, so none of them can reach the
			// event by way of this list.
			EXPECT_TRUE(Attribute.GetName().StartsWith(TEXT("Internal."))) << Describe(Attribute);
		}
		// The exact count catches a rename that no case expects; the loop below then checks each
		// expected text.
		EXPECT_EQ(Log.Count(TEXT("LogAnalyticsSessionSummary: Warning: Renamed key")), int32(Case.Warnings.size())) << Log.Dump();
		for (const char* Warning : Case.Warnings)
		{
			EXPECT_TRUE(Log.Contains(FString::FromUTF8(Warning))) << Warning << "\n" << Log.Dump();
		}
		// Every store that was read now carries the marker; nothing outside the directory does.
		for (const auto& File : Group.PropertyFiles)
		{
			FAnalyticsPropertyStore Store;
			// Garbage and links fail to load and are passed over. A link must not load, or the
			// marker expected here would contradict the check on its target below.
			if (Store.Load(File.Pathname))
			{
				EXPECT_TRUE(Store.Contains(TEXT("Internal.WasProcessed"))) << File.Pathname.ToUTF8();
			}
		}
		// Only cases with a link put a file here. The target has to load, so that a missing marker
		// means it was left alone and not that it was damaged.
		IFileManager::Get().IterateDirectory(Outside.Path(), [](const TCHAR* Path, bool) {
			FAnalyticsPropertyStore Store;
			EXPECT_TRUE(Store.Load(Path) && !Store.Contains(TEXT("Internal.WasProcessed"))) << FString(Path).ToUTF8();
			return true;
		});
	}
}

// Each case leaves one group of another session in the directory and runs a single pass. Sent and
// Deleted both remove the files, so the recorded sends tell them apart; Kept leaves every file in
// place.
TEST(SummaryAggregationTest, OrphanPassSendsWaitsOrDrops)
{
	FOwnerLockGate Gate;
	const uint32 P = DeadPid;
	// The parent of the test process is running and is not the test itself, so its pid stands for
	// a live member of the group.
	const uint32 Running = uint32(getppid());
	enum class EOutcome { Sent, Kept, Deleted };
	struct FCase
	{
		const char* Name;
		std::vector<FGroupFile> Files;
		EOutcome Outcome;
		std::vector<std::string> Expected;
	};
	// The youngest file decides whether a group is quiet: in the first case one is 7200 s old and
	// the other a day, and both are past 3600 s, while 1800 s holds a group back. The age limit is
	// 30 days, or 2592000 s, and 2592001 is one second past it. An identity stored as empty text
	// still counts as present, but a missing one drops the group.
	const FCase Cases[] = {
		{ "quiet for over an hour: sent with the stored identity",
			{ { P, TEXT("Game"), Join(Identity(), { { "int", TEXT("ShutdownTypeCode"), TEXT("3") }, { "int", TEXT("Level"), TEXT("4") } }) },
			  { P + 1, TEXT("Server"), { { "text", TEXT("Map"), TEXT("forest") } }, EFileKind::Store, 86400.0 } },
			EOutcome::Sent,
			{ "ShutdownType=\"Crashed\"", "ShutdownTypeCode=3", "Level=4", "Map=\"forest\"", "SessionId=\"{OLD}\"", "DelayedSend=true", "SentFrom=\"Game\"" } },
		{ "a missing subsidiary is named",
			{ { P, TEXT("Game"), Identity() }, { P + 1, TEXT("Server"), {}, EFileKind::Garbage } },
			EOutcome::Sent, { "SessionId=\"{OLD}\"", "MissingDataFrom=\"Server\"", "DelayedSend=true", "SentFrom=\"Game\"" } },
		{ "empty identities still count as found",
			{ { P, TEXT("Game"), { { "text", TEXT("Internal.UserId"), TEXT("") }, { "text", TEXT("Internal.AppId"), TEXT("") },
				{ "text", TEXT("Internal.AppVersion"), TEXT("") }, { "text", TEXT("Internal.SessionId"), TEXT("") } } } },
			EOutcome::Sent, { "SessionId=\"\"", "DelayedSend=true", "SentFrom=\"Game\"" } },
		{ "a file changed within the hour", { { P, TEXT("Game"), Identity() }, { P + 1, TEXT("Server"), {}, EFileKind::Store, 1800.0 } }, EOutcome::Kept, {} },
		{ "a file dated a day ahead of the clock", { { P, TEXT("Game"), Identity() }, { P + 1, TEXT("Server"), {}, EFileKind::Store, -86400.0 } }, EOutcome::Kept, {} },
		{ "only files dated ahead", { { P, TEXT("Game"), Identity(), EFileKind::Store, -40.0 * 86400.0 } }, EOutcome::Kept, {} },
		{ "a process of the group still runs", { { P, TEXT("Game"), Identity() }, { Running, TEXT("Server"), {} } }, EOutcome::Kept, {} },
		{ "another process name's group", { { P, TEXT("Editor"), Identity() } }, EOutcome::Kept, {} },
		{ "the principal's file is older than 30 days",
			{ { P, TEXT("Game"), Identity(), EFileKind::Store, 2592001.0 }, { P + 1, TEXT("Server"), {} } }, EOutcome::Deleted, {} },
		{ "no file of the principal", { { P + 1, TEXT("Server"), Identity() } }, EOutcome::Deleted, {} },
		{ "the principal's file cannot be read", { { P, TEXT("Game"), {}, EFileKind::Garbage }, { P + 1, TEXT("Server"), Identity() } }, EOutcome::Deleted, {} },
		{ "merged before", { { P, TEXT("Game"), Join(Identity(), { { "bool", TEXT("Internal.WasProcessed"), TEXT("true") } }) } }, EOutcome::Deleted, {} },
		{ "identity incomplete", { { P, TEXT("Game"), { { "text", TEXT("Internal.UserId"), TEXT("U") }, { "text", TEXT("Internal.AppId"), TEXT("A") },
			{ "text", TEXT("Internal.SessionId"), TEXT("S") } } } }, EOutcome::Deleted, {} },
	};

	for (const FCase& Case : Cases)
	{
		SCOPED_TRACE(Case.Name);
		FHostTestClock Clock(1000.0, FDateTime::UtcNow());
		FTempDir Dir;
		FTempDir Outside;
		TArray<FString> Paths;
		for (const FGroupFile& File : Case.Files)
		{
			Paths.Add(WriteFile(Dir, Outside, TEXT("Orphan"), P, File, Clock.GetUtc()));
		}
		// The owner's identities all differ from the stored ones, so a summary sent with the wrong
		// set shows up. Its name, Game, is the principal's name in every case but the Editor one,
		// which is therefore left alone.
		FAnalyticsSessionSummaryManager Owner(TEXT("Game"), TEXT("Mine"), TEXT("NewUser"), TEXT("NewApp"), TEXT("2.0"), TEXT("{NEW}"), Dir.Path());
		// Only the owner of orphan groups is expected to handle them; without this check the Kept
		// cases could pass because no pass took place.
		ASSERT_TRUE(Owner.IsOrphanGroupsOwner());
		auto Sender = MakeShared<FRecordingSender>();
		Owner.SetSender(Sender);
		Clock.Advance(1.0);
		Owner.Tick();

		ASSERT_EQ(Sender->Sent.Num(), Case.Outcome == EOutcome::Sent ? 1 : 0);
		for (const FString& Path : Paths)
		{
			EXPECT_EQ(IFileManager::Get().FileExists(Path), Case.Outcome == EOutcome::Kept) << Path.ToUTF8();
		}
		if (Case.Outcome == EOutcome::Sent)
		{
			const FSentSummary& Sent = Sender->Sent[0];
			// The empty-identity case is the only one whose expected list starts with an empty
			// SessionId, so the flag is read from there and needs no field in FCase.
			const bool bEmptyIdentity = Case.Expected[0] == "SessionId=\"\"";
			EXPECT_EQ(Sent.UserId, bEmptyIdentity ? TEXT("") : TEXT("OldUser"));
			EXPECT_EQ(Sent.AppId, bEmptyIdentity ? TEXT("") : TEXT("OldApp"));
			EXPECT_EQ(Sent.AppVersion, bEmptyIdentity ? TEXT("") : TEXT("0.9"));
			EXPECT_EQ(Sent.SessionId, bEmptyIdentity ? TEXT("") : TEXT("{OLD}"));
			EXPECT_EQ(Describe(Sent.Properties), Case.Expected);
		}
	}
}

// Follows one group over three passes: seen at 1 s, still waiting 3598 s later, and sent after
// another 301 s, when 3899 s have gone by since it was seen.
TEST(SummaryAggregationTest, AFileDatedAheadWaitsAnHourFromWhenItWasFirstSeen)
{
	FOwnerLockGate Gate;
	FHostTestClock Clock(1000.0, FDateTime::UtcNow());
	FTempDir Dir;
	FTempDir Outside;
	const FString Ahead = WriteFile(Dir, Outside, TEXT("Orphan"), DeadPid, { DeadPid, TEXT("Game"), Identity(), EFileKind::Store, -86400.0 }, Clock.GetUtc());
	// This file is already two hours old, so only the one dated ahead holds the group back.
	WriteFile(Dir, Outside, TEXT("Orphan"), DeadPid, { DeadPid + 1, TEXT("Server"), {} }, Clock.GetUtc());
	FAnalyticsSessionSummaryManager Owner(TEXT("Game"), TEXT("Mine"), TEXT("NewUser"), TEXT("NewApp"), TEXT("2.0"), TEXT("{NEW}"), Dir.Path());
	ASSERT_TRUE(Owner.IsOrphanGroupsOwner());
	auto Sender = MakeShared<FRecordingSender>();
	Owner.SetSender(Sender);

	Clock.Advance(1.0);
	Owner.Tick();
	EXPECT_EQ(Sender->Sent.Num(), 0);
	// Re-dated to the moment it was seen, so its age (and its 31 days) count from there.
	EXPECT_EQ(IFileManager::Get().GetTimeStamp(Ahead), Clock.GetUtc());
	// Two seconds short of the hour, counted from the pass that gave the file its new date.
	Clock.Advance(3598.0);
	Owner.Tick();
	EXPECT_EQ(Sender->Sent.Num(), 0) << "quiet for less than an hour since it was seen";
	// The next pass is due 300 s later.
	Clock.Advance(301.0);
	Owner.Tick();
	ASSERT_EQ(Sender->Sent.Num(), 1);
	// The stored identity shows that the waiting group was sent as itself and not under the
	// owner's session.
	EXPECT_EQ(Sender->Sent[0].SessionId, TEXT("{OLD}"));
}

TEST(SummaryAggregationTest, AGroupThatCanBeNeitherMarkedNorDeletedIsSentOncePerProcess)
{
	// The immutable attribute stands in for a read-only mount: writes and deletions both fail.
	struct { const char* Name; bool bFiles; bool bDirectory; const char* Warning; } Cases[] = {
		{ "files and directory immutable", true, true, "could not be deleted nor marked as merged" },
		{ "files immutable", true, false, "could not be deleted nor marked as merged" },
		{ "directory immutable: marked, not deleted", false, true, "could not be deleted;" },
	};
	// Held across all cases, unlike the clock and the directories, which each case makes anew.
	FOwnerLockGate Gate;
	for (const auto& Case : Cases)
	{
		SCOPED_TRACE(Case.Name);
		FHostTestClock Clock(1000.0, FDateTime::UtcNow());
		FTempDir Dir;
		FTempDir Outside;
		TArray<FString> Paths;
		// Both files are written and dated before any attribute is set, since an immutable file
		// refuses both.
		Paths.Add(WriteFile(Dir, Outside, TEXT("Orphan"), DeadPid, { DeadPid, TEXT("Game"), Identity() }, Clock.GetUtc()));
		Paths.Add(WriteFile(Dir, Outside, TEXT("Orphan"), DeadPid, { DeadPid + 1, TEXT("Server"), { { "int", TEXT("Level"), TEXT("3") } } }, Clock.GetUtc()));
		FAnalyticsSessionSummaryManager Owner(TEXT("Game"), TEXT("Mine"), TEXT("NewUser"), TEXT("NewApp"), TEXT("2.0"), TEXT("{NEW}"), Dir.Path());
		ASSERT_TRUE(Owner.IsOrphanGroupsOwner());
		auto Sender = MakeShared<FRecordingSender>();
		Owner.SetSender(Sender);

		// Declared after Dir, so it is destroyed first and the attributes are gone by the time the
		// directory is removed. This also holds when the test is skipped or an assertion returns
		// early.
		FImmutable Immutable;
		bool bSet = true;
		for (const FString& Path : Paths)
		{
			// bSet comes last so that Add still runs for the remaining paths after one has failed.
			bSet = (!Case.bFiles || Immutable.Add(Path)) && bSet;
		}
		bSet = (!Case.bDirectory || Immutable.Add(Dir.Path())) && bSet;
		if (!bSet)
		{
			GTEST_SKIP() << "the immutable attribute cannot be set here (it needs CAP_LINUX_IMMUTABLE and a file system that keeps it)";
		}

		FLogCapture Log;
		// The passes are 301 s apart, just over the 300 s between two passes, so each Tick has the
		// chance to send the same group again.
		for (int32 Pass = 0; Pass < 3; ++Pass)
		{
			Clock.Advance(301.0);
			Owner.Tick();
		}
		// The files are still there on every pass. When they could be marked, the marker prevents
		// a second send; when they could not, the process itself has to remember the group.
		ASSERT_EQ(Sender->Sent.Num(), 1);
		EXPECT_EQ(Sender->Sent[0].Value(TEXT("Level")), TEXT("3"));
		// One warning for all three passes, so a directory that stays read-only doesn't fill the
		// log.
		EXPECT_EQ(Log.Count(TEXT("LogAnalyticsSessionSummary: Warning: Session files of 'Orphan_")), 1) << Log.Dump();
		EXPECT_TRUE(Log.Contains(FString::FromUTF8(Case.Warning))) << Log.Dump();
		// The stored user name must not turn up in the log, even when the warning is about that
		// user's files.
		EXPECT_FALSE(Log.Contains(TEXT("OldUser"))) << Log.Dump();
		for (const FString& Path : Paths)
		{
			// Confirms that the attribute really blocked deletion; otherwise the single send would
			// prove nothing.
			EXPECT_TRUE(IFileManager::Get().FileExists(Path));
		}
	}
}
