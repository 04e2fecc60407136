// Session files in one process: names and how listings read them back, names that must not become
// paths, the group ids a manager takes (a GUID with hyphens among them), the stores a manager
// makes, the groups a listing yields to an owner and a non-owner, directories and files of other
// users, and deletion and expiry.
#include "SummaryTestSupport.h"

#include "LogCapture.h"
#include "TestClock.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
	// Gives the bare names of the direct entries of Dir. The callback ignores the flag it is
	// handed and returns true to go on, so subdirectories count as well: the test of escaping
	// names relies on that when it expects one entry in Parent, the Store directory.
	TArray<FString> FileNames(const FString& Dir)
	{
		TArray<FString> Names;
		IFileManager::Get().IterateDirectory(Dir, [&Names](const TCHAR* Path, bool) {
			Names.Add(FPaths::GetCleanFilename(Path));
			return true;
		});
		return Names;
	}

	FString StoredText(const FString& Path, const TCHAR* Key)
	{
		FAnalyticsPropertyStore Store;
		FString Value;
		return Store.Load(Path) && Store.Get(Key, Value) == FAnalyticsPropertyStore::Success ? Value : FString(TEXT("<none>"));
	}
}

TEST(SessionFilesTest, ListingReadsNamesBack)
{
	FTempDir Dir;
	// A name is read as group id, principal's process id, process id, an optional store index, and
	// the rest as process name. "G1_10_13_4_Name_With_7" gives process 13 and "Name_With_7"; in
	// "G1_10_12_Tool_With_Under" no number follows the 12, so the name starts there. Pid and
	// ProcessName are read only for listed rows, hence the nullptr in the others.
	struct { const TCHAR* FileName; bool bListed; uint32 Pid; const TCHAR* ProcessName; } Cases[] = {
		{ TEXT("G1_10_10_0_Game"), true, 10, TEXT("Game") },
		{ TEXT("g1_10_11_3_Game"), true, 11, TEXT("Game") },                  // group id differing in case
		{ TEXT("G1_10_12_Tool_With_Under"), true, 12, TEXT("Tool_With_Under") }, // no store index
		{ TEXT("G1_10_13_4_Name_With_7"), true, 13, TEXT("Name_With_7") },
		{ TEXT("G1_10_14_5_"), true, 14, TEXT("") },                           // empty process name
		{ TEXT("G1_10_4294967295_0_Max"), true, 4294967295u, TEXT("Max") },
		{ TEXT("G1_10_4294967296_0_Over"), false, 0, nullptr },               // too large for 32 bits
		{ TEXT("G1-x_10_15_0_Game"), false, 0, nullptr },
		{ TEXT("G1_10_16"), false, 0, nullptr },
		{ TEXT("G1_ten_16_0_Game"), false, 0, nullptr },
		{ TEXT("_G1_10_17_0_Game"), false, 0, nullptr },
		{ OwnerFileName, false, 0, nullptr },
	};
	for (const auto& Case : Cases)
	{
		WriteStore(Dir.File(Case.FileName));
	}
	ASSERT_TRUE(IFileManager::Get().MakeDirectory(Dir.File(TEXT("G1_10_18_0_Directory"))));
	// Bytes that are not UTF-8 cannot be named by host text: such a file is not listed at all.
	const int Raw = open(Dir.Native().append("/G1_10_19_0_\xff\xfe").c_str(), O_CREAT | O_WRONLY, 0600);
	// The file must really exist, or the later check that process 19 is not listed would hold for
	// no reason.
	ASSERT_GE(Raw, 0);
	close(Raw);

	FAnalyticsSessionSummaryManager Subsidiary(TEXT("Game"), TEXT("G1"), 10, Dir.Path());
	const TMap<FString, FAnalyticsSessionSummaryManager::FProcessGroup> Groups = Subsidiary.GetSessionFiles();
	// One group, although the files spell its id both "G1" and "g1": ids that differ only in case
	// are put together.
	ASSERT_EQ(Groups.Num(), 1);
	const FAnalyticsSessionSummaryManager::FProcessGroup& Group = *Groups.Find(TEXT("G1"));
	EXPECT_EQ(Group.PrincipalProcessId, 10u);
	EXPECT_EQ(Group.PrincipalProcessName, TEXT("Game"));
	for (const auto& Case : Cases)
	{
		const FString Path = Dir.File(Case.FileName);
		// Paths are compared with case, so a listing that handed back "G1" for the file named
		// "g1_10_11_3_Game" would not pass.
		const auto* Found = Group.PropertyFiles.FindByPredicate([&](const auto& File) { return File.Pathname.Equals(Path, ESearchCase::CaseSensitive); });
		ASSERT_EQ(Found != nullptr, Case.bListed) << Path.ToUTF8();
		if (Found)
		{
			EXPECT_EQ(Found->ProcessId, Case.Pid) << Path.ToUTF8();
			EXPECT_TRUE(Found->ProcessName.Equals(Case.ProcessName, ESearchCase::CaseSensitive)) << Path.ToUTF8();
		}
	}
	EXPECT_FALSE(Group.PropertyFiles.ContainsByPredicate([](const auto& File) { return File.ProcessId == 19; }));
	// The principal's files come first, then by process id.
	EXPECT_EQ(Group.PropertyFiles[0].ProcessId, 10u);
	// The largest 32-bit id must sort last. Compared as a signed number it would be -1 and come
	// before 11.
	EXPECT_EQ(Group.PropertyFiles.Last().ProcessId, 4294967295u);
}

TEST(SessionFilesTest, NamesThatWouldLeaveTheDirectoryMakeNoStore)
{
	FTempDir Parent;
	// Store lies one level down so that an escape can be seen: a group id of "../G1" joined to Dir
	// would put its file into Parent, where the count after the loop finds it.
	const FString Dir = Parent.File(TEXT("Store"));
	ASSERT_TRUE(IFileManager::Get().MakeDirectory(Dir));
	// Each Reason is a piece of the warning expected for that row. Strings with a NUL inside are
	// built with an explicit length, or they would end at the NUL. The 250 letters would fit into
	// 255 bytes alone, but "G1_", two process ids and "_0_" add at least nine. The first braced
	// GUID lacks one digit in its last part, and the second has a space before it.
	struct { FString ProcessName; FString GroupId; const TCHAR* Reason; } Cases[] = {
		{ TEXT("../../Escaped"), TEXT("G1"), TEXT("path separator") },
		{ TEXT("Sub/Dir"), TEXT("G1"), TEXT("path separator") },
		{ TEXT("Back\\Slash"), TEXT("G1"), TEXT("path separator") },
		{ FString(u"Cut\0Short", 9), TEXT("G1"), TEXT("path separator or a NUL") },
		{ TEXT("Line\nBreak"), TEXT("G1"), TEXT("would not read back") },
		{ TEXT("Carriage\rReturn"), TEXT("G1"), TEXT("would not read back") },
		{ FString(u"Line\u2028Separator"), TEXT("G1"), TEXT("would not read back") },
		{ FString(std::u16string(250, u'n')), TEXT("G1"), TEXT("bytes long, more than 255") },
		{ TEXT("Game"), TEXT("../G1"), TEXT("not ASCII letters and digits") },
		{ TEXT("Game"), TEXT("../x"), TEXT("not ASCII letters and digits") },
		{ TEXT("Game"), TEXT("G1/x"), TEXT("not ASCII letters and digits") },
		{ TEXT("Game"), TEXT("8E1D46DB-C38F-4A78"), TEXT("not ASCII letters and digits") },      // a GUID cut short
		{ TEXT("Game"), TEXT("{8E1D46DB-C38F-4A78-9939-D781E1B9152}"), TEXT("not ASCII letters and digits") },
		{ TEXT("Game"), TEXT(" {8E1D46DB-C38F-4A78-9939-D781E1B91520}"), TEXT("not ASCII letters and digits") },
		{ TEXT("Game"), FString(u"G\0", 2), TEXT("not ASCII letters and digits") },
		{ TEXT("Game"), TEXT(""), TEXT("not ASCII letters and digits") },
		{ TEXT("Game"), FString(std::u16string(240, u'A')), TEXT("bytes long, more than 255") },
	};
	for (const auto& Case : Cases)
	{
		// A new capture for each row, so that the warning of an earlier row cannot satisfy this
		// one.
		FLogCapture Log;
		FAnalyticsSessionSummaryManager Manager(Case.ProcessName, Case.GroupId, DeadPid, Dir);
		// A manager can be constructed with such a name or id; the refusal comes when a store is
		// asked for.
		EXPECT_FALSE(Manager.MakeStore(1024).IsValid()) << Case.ProcessName.ToUTF8() << " / " << Case.GroupId.ToUTF8();
		EXPECT_TRUE(Log.Contains(TEXT("LogAnalyticsSessionSummary: Warning: No session store made"))) << Log.Dump();
		EXPECT_TRUE(Log.Contains(Case.Reason)) << Log.Dump();
	}
	// No refused row may leave anything behind, not even an empty file. The single entry in Parent
	// is Store.
	EXPECT_EQ(FileNames(Dir).Num(), 0);
	EXPECT_EQ(FileNames(Parent.Path()).Num(), 1);

	// Dots alone stay one file name inside the directory, and a listing reads it back.
	FAnalyticsSessionSummaryManager Dots(TEXT(".."), TEXT("G1"), DeadPid, Dir);
	// The two dots only end a longer name that starts with "G1_", so no path component is ".." and
	// nothing climbs out of Dir.
	ASSERT_TRUE(Dots.MakeStore(1024).IsValid());
	const auto Groups = Dots.GetSessionFiles();
	ASSERT_EQ(Groups.Num(), 1);
	EXPECT_EQ(Groups.Find(TEXT("G1"))->PropertyFiles[0].ProcessName, TEXT(".."));
	EXPECT_EQ(FileNames(Dir).Num(), 1);
}

// A GUID with hyphens, as a caller holds it, names the same files as its 32 digits; ids of letters
// and digits name their files exactly as before, whatever their case or length.
TEST(SessionFilesTest, GroupIdsAreFileNamesOrGuidsWrittenAsDigits)
{
	FTempDir Dir;
	const FString Long(std::u16string(180, u'a'));
	// InFileName is the id expected in file names. Plain letters and digits stay as given, lower
	// case included. A GUID with hyphens, bare or in braces or parentheses, loses its punctuation
	// and is written in capitals: "{8e1d46db-...-d781e1b91522}" becomes "8E1D46DB...D781E1B91522".
	// The hyphenated rows differ in their last digit, so that each has a group of its own.
	struct { FString GroupId; FString InFileName; } Cases[] = {
		{ TEXT("8E1D46DBC38F4A789939D781E1B91520"), TEXT("8E1D46DBC38F4A789939D781E1B91520") },
		{ TEXT("8e1d46dbc38f4a789939d781e1b91520"), TEXT("8e1d46dbc38f4a789939d781e1b91520") },
		{ TEXT("G1"), TEXT("G1") },
		{ Long, Long },
		{ TEXT("{8E1D46DB-C38F-4A78-9939-D781E1B91521}"), TEXT("8E1D46DBC38F4A789939D781E1B91521") },
		{ TEXT("{8e1d46db-c38f-4a78-9939-d781e1b91522}"), TEXT("8E1D46DBC38F4A789939D781E1B91522") },
		{ TEXT("8E1D46DB-C38F-4A78-9939-D781E1B91523"), TEXT("8E1D46DBC38F4A789939D781E1B91523") },
		{ TEXT("(8E1D46DB-C38F-4A78-9939-D781E1B91524)"), TEXT("8E1D46DBC38F4A789939D781E1B91524") },
	};
	for (const auto& Case : Cases)
	{
		SCOPED_TRACE(Case.GroupId.ToUTF8());
		FLogCapture Log;
		FAnalyticsSessionSummaryManager Manager(TEXT("Game"), Case.GroupId, DeadPid, Dir.Path());
		// The id is already in its file-name form once the manager is constructed, before any
		// store exists.
		EXPECT_TRUE(Manager.GetProcessGroupId().Equals(Case.InFileName, ESearchCase::CaseSensitive));
		TSharedPtr<FAnalyticsPropertyStore> Store = Manager.MakeStore(1024);
		ASSERT_TRUE(Store.IsValid()) << Log.Dump();
		// The principal's id comes before the id of the process that makes the store, here DeadPid
		// and then Self(). The index is 0 in each row because each row has a new manager.
		EXPECT_TRUE(FPaths::GetCleanFilename(Store->GetPathname()).Equals(FString::Printf(TEXT("%s_%u_%u_0_Game"), *Case.InFileName, DeadPid, Self()),
			ESearchCase::CaseSensitive));
		EXPECT_EQ(Log.Count(TEXT("Warning")), 0) << Log.Dump();
		ASSERT_NE(Manager.GetSessionFiles().Find(Case.InFileName), nullptr);
	}

	// The braced form and the digits of one GUID, in any case, are one group.
	FAnalyticsSessionSummaryManager Digits(TEXT("Tool"), TEXT("8e1d46dbc38f4a789939d781e1b91521"), DeadPid, Dir.Path());
	ASSERT_TRUE(Digits.MakeStore(1024).IsValid());
	const auto Groups = Digits.GetSessionFiles();
	ASSERT_NE(Groups.Find(TEXT("8E1D46DBC38F4A789939D781E1B91521")), nullptr);
	// The two files are the "Game" store left by the braced row ending in 91521 and the "Tool"
	// store just made from the lower-case digits.
	EXPECT_EQ(Groups.Find(TEXT("8E1D46DBC38F4A789939D781E1B91521"))->PropertyFiles.Num(), 2);
}

TEST(SessionFilesTest, StoresCountUpAndOnlyThePrincipalsFirstHoldsTheSession)
{
	FOwnerLockGate Gate;
	FTempDir Dir;
	auto Principal = MakePrincipal(Dir, TEXT("Game"), TEXT("G1"));
	// A subsidiary as another process would make it (this one's own id would make a principal).
	FAnalyticsSessionSummaryManager Subsidiary(TEXT("Server"), TEXT("G1"), DeadPid, Self(), FString(), FString(), FString(), FString(), Dir.Path());
	// The index is counted by each manager: Principal's stores take 0 and 1, while Subsidiary's
	// first takes 0 again. The two share a directory and a group without a clash because the
	// process id and name are in the file name too.
	TSharedPtr<FAnalyticsPropertyStore> First = Principal->MakeStore(1024);
	TSharedPtr<FAnalyticsPropertyStore> Second = Principal->MakeStore(1024);
	TSharedPtr<FAnalyticsPropertyStore> Other = Subsidiary.MakeStore(1024);
	ASSERT_TRUE(First.IsValid() && Second.IsValid() && Other.IsValid());

	const FString FirstPath = Dir.File(FString::Printf(TEXT("G1_%u_%u_0_Game"), Self(), Self()));
	const FString SecondPath = Dir.File(FString::Printf(TEXT("G1_%u_%u_1_Game"), Self(), Self()));
	EXPECT_TRUE(First->GetPathname().Equals(FirstPath, ESearchCase::CaseSensitive));
	EXPECT_TRUE(Second->GetPathname().Equals(SecondPath, ESearchCase::CaseSensitive));
	// Nothing here flushes the store, so the session's values must be in the file by the time
	// MakeStore returns.
	EXPECT_EQ(StoredText(FirstPath, TEXT("Internal.UserId")), TEXT("User"));
	EXPECT_EQ(StoredText(FirstPath, TEXT("Internal.AppId")), TEXT("App"));
	EXPECT_EQ(StoredText(FirstPath, TEXT("Internal.AppVersion")), TEXT("1.0"));
	EXPECT_EQ(StoredText(FirstPath, TEXT("Internal.SessionId")), TEXT("{S}"));
	EXPECT_EQ(Second->Num(), 0);
	EXPECT_EQ(Other->Num(), 0);

	const auto Groups = Principal->GetSessionFiles();
	ASSERT_EQ(Groups.Num(), 1);
	const auto& Files = Groups.Find(TEXT("G1"))->PropertyFiles;
	ASSERT_EQ(Files.Num(), 3);
	// The principal's two files come before the subsidiary's, whichever process id is the larger.
	EXPECT_EQ(Files[0].ProcessId, Self());
	EXPECT_EQ(Files[1].ProcessId, Self());
	EXPECT_EQ(Files[2].ProcessId, DeadPid);
	EXPECT_TRUE(Other->GetPathname().EndsWith(FString::Printf(TEXT("G1_%u_%u_0_Server"), Self(), DeadPid)));

	// Shutdown starts the count again, and the principal's next store holds the session again.
	First.Reset();
	Second.Reset();
	Principal->Shutdown(false);
	TSharedPtr<FAnalyticsPropertyStore> Again = Principal->MakeStore(1024);
	ASSERT_TRUE(Again.IsValid());
	EXPECT_TRUE(Again->GetPathname().Equals(FirstPath, ESearchCase::CaseSensitive));
	EXPECT_EQ(StoredText(FirstPath, TEXT("Internal.SessionId")), TEXT("{S}"));
}

TEST(SessionFilesTest, AStoreThatCannotBeCreatedUsesNoIndex)
{
	FTempDir Dir;
	FAnalyticsSessionSummaryManager Manager(TEXT("Game"), TEXT("G1"), DeadPid, Dir.Path());
	// The directory goes only after the constructor has accepted it; a manager given a missing
	// directory would take the default one instead. rmdir works on empty directories only, so this
	// also shows that the constructor left no file there.
	ASSERT_EQ(rmdir(Dir.Native().c_str()), 0);
	EXPECT_FALSE(Manager.MakeStore(1024).IsValid());
	ASSERT_TRUE(IFileManager::Get().MakeDirectory(Dir.Path()));
	TSharedPtr<FAnalyticsPropertyStore> Store = Manager.MakeStore(1024);
	ASSERT_TRUE(Store.IsValid());
	// The failed attempt did not use up index 0: the count moves on only when a store was made.
	EXPECT_TRUE(Store->GetPathname().EndsWith(FString::Printf(TEXT("_%u_%u_0_Game"), DeadPid, Self())));
}

TEST(SessionFilesTest, MissingOrEmptyDirectoryFallsBackToTheDefault)
{
	FTempDir ConfigHome;
	const char* Previous = std::getenv("XDG_CONFIG_HOME");
	// The value is copied because setenv may invalidate the pointer that getenv returned. Previous
	// itself serves later only to tell whether the variable was set.
	const std::string Saved = Previous ? Previous : "";
	setenv("XDG_CONFIG_HOME", ConfigHome.Native().c_str(), 1);

	// XDG_CONFIG_HOME points into a temporary directory, so the default directory is made there
	// and not in the real configuration of whoever runs the test.
	const FString Expected = ConfigHome.File(TEXT("AnalyticsVQ/Common/Analytics"));
	// Directories that exist but are not safe to share are replaced by the default one too.
	FTempDir Unsafe;
	// Without the sticky bit, anyone who may write a directory can also rename or delete the files
	// of others in it. The mode is set with chmod because the umask does not apply to it.
	ASSERT_EQ(chmod(Unsafe.Native().c_str(), 0777), 0);
	FTempDir Theirs;
	// Only root can give a directory away. For anyone else bRoot is false, and the last row
	// repeats the one before it instead of being left out.
	const bool bRoot = geteuid() == 0 && chown(Theirs.Native().c_str(), 65534, 65534) == 0;
	struct { FString Given; const char* Warning; } Cases[] = {
		{ FString(), nullptr },
		{ ConfigHome.File(TEXT("does/not/exist")), nullptr },
		{ Unsafe.Path(), "other users may write it and it is not sticky" },
		{ bRoot ? Theirs.Path() : Unsafe.Path(), bRoot ? "it belongs to another user" : "other users may write it and it is not sticky" },
	};
	for (const auto& Case : Cases)
	{
		FLogCapture Log;
		FAnalyticsSessionSummaryManager Manager(TEXT("Game"), TEXT("G1"), DeadPid, Case.Given);
		EXPECT_TRUE(Manager.GetPropertyStoreDir().Equals(Expected, ESearchCase::CaseSensitive)) << Manager.GetPropertyStoreDir().ToUTF8();
		EXPECT_TRUE(IFileManager::Get().DirectoryExists(Expected));
		// The missing directory that was asked for is not created; only the default one is.
		EXPECT_FALSE(IFileManager::Get().DirectoryExists(ConfigHome.File(TEXT("does"))));
		// An empty or missing directory is replaced without a word. The warning is for one that
		// exists but is refused, and it names that directory.
		EXPECT_EQ(Log.Contains(TEXT("LogAnalyticsSessionSummary: Warning: Session store directory '") + Case.Given + TEXT("' not used")), Case.Warning != nullptr)
			<< Log.Dump();
		if (Case.Warning)
		{
			EXPECT_TRUE(Log.Contains(FString::FromUTF8(Case.Warning))) << Log.Dump();
		}
	}
	struct stat Info;
	ASSERT_EQ(stat(Expected.ToUTF8().c_str(), &Info), 0);
	EXPECT_EQ(Info.st_mode & 0777, 0700u) << "the default directory is made private";

	// The default directory is where expiry looks when given none.
	FHostTestClock Clock(1000.0, FDateTime::UtcNow());
	const FString Old = FPaths::Combine(Expected, TEXT("G9_1_2_0_Old"));
	WriteStore(Old);
	ASSERT_TRUE(IFileManager::Get().SetTimeStamp(Old, Clock.GetUtc() - FTimespan::FromDays(40.0)));
	// An empty argument must resolve to the same default, so this has to run while XDG_CONFIG_HOME
	// still points to ConfigHome. The file is 40 days old, past the limit of 31.
	FAnalyticsSessionSummaryManager::CleanupExpiredFiles(FString());
	EXPECT_FALSE(IFileManager::Get().FileExists(Old));

	// A variable that was not set is removed again instead of being left set to an empty text.
	if (Previous)
	{
		setenv("XDG_CONFIG_HOME", Saved.c_str(), 1);
	}
	else
	{
		unsetenv("XDG_CONFIG_HOME");
	}
}

TEST(SessionFilesTest, OwnerListsOrphanGroupsOfItsNameOnly)
{
	FOwnerLockGate Gate;
	FTempDir Dir;
	// The parent process is certain to be another process, and it is normally alive for as long as
	// the test runs.
	const uint32 Running = uint32(getppid());
	WriteStore(SessionFile(Dir, TEXT("Mine"), Self(), Self(), TEXT("Game")));
	WriteStore(SessionFile(Dir, TEXT("Orphan"), DeadPid, DeadPid, TEXT("Game")));
	WriteStore(SessionFile(Dir, TEXT("Orphan"), DeadPid, DeadPid + 1, TEXT("Server")));
	// "GAME" counts as the owner's name, since process names are compared without case here.
	// "OtherName", whose principal was "Editor", is not listed.
	WriteStore(SessionFile(Dir, TEXT("OtherCase"), DeadPid + 2, DeadPid + 2, TEXT("GAME")));
	// The group's principal would be DeadPid + 3, but no file of that process exists. The group is
	// listed all the same, with an empty principal name.
	WriteStore(SessionFile(Dir, TEXT("NoPrincipal"), DeadPid + 3, DeadPid + 4, TEXT("Server")));
	WriteStore(SessionFile(Dir, TEXT("OtherName"), DeadPid + 5, DeadPid + 5, TEXT("Editor")));
	WriteStore(SessionFile(Dir, TEXT("StillRunning"), DeadPid + 6, DeadPid + 6, TEXT("Game")));
	// One living process is enough to keep a group out of the listing, although its principal is
	// dead and has the right name.
	WriteStore(SessionFile(Dir, TEXT("StillRunning"), DeadPid + 6, Running, TEXT("Server")));

	auto Owner = MakePrincipal(Dir, TEXT("Game"), TEXT("Mine"));
	ASSERT_TRUE(Owner->IsOrphanGroupsOwner());
	const auto Groups = Owner->GetSessionFiles();
	TArray<FString> Listed;
	for (const auto& [GroupId, Group] : Groups)
	{
		Listed.Add(GroupId);
	}
	// The order in which a map is walked is not fixed, so the ids are sorted before they are
	// compared.
	Listed.Sort([](const FString& X, const FString& Y) { return X.Compare(Y) < 0; });
	EXPECT_EQ(Listed, (TArray<FString>{ TEXT("Mine"), TEXT("NoPrincipal"), TEXT("Orphan"), TEXT("OtherCase") }));
	EXPECT_EQ(Groups.Find(TEXT("Orphan"))->PropertyFiles.Num(), 2);
	EXPECT_EQ(Groups.Find(TEXT("Orphan"))->PrincipalProcessName, TEXT("Game"));
	EXPECT_TRUE(Groups.Find(TEXT("NoPrincipal"))->PrincipalProcessName.IsEmpty());

	// A principal that does not own them, and a subsidiary, see their own group alone.
	auto Second = MakePrincipal(Dir, TEXT("Game"), TEXT("Mine"));
	// Owner is still in scope and holds the ownership, so a second manager of the same name does
	// not get it, even within one process.
	EXPECT_FALSE(Second->IsOrphanGroupsOwner());
	EXPECT_EQ(Second->GetSessionFiles().Num(), 1);
	FAnalyticsSessionSummaryManager Subsidiary(TEXT("Server"), TEXT("Orphan"), DeadPid, Dir.Path());
	const auto Own = Subsidiary.GetSessionFiles();
	ASSERT_EQ(Own.Num(), 1);
	EXPECT_EQ(Own.Find(TEXT("Orphan"))->PropertyFiles.Num(), 2);
}

TEST(SessionFilesTest, CleanupFilesDeletesEvenReadOnlyFiles)
{
	FTempDir Dir;
	FAnalyticsSessionSummaryManager Manager(TEXT("Game"), TEXT("G1"), DeadPid, Dir.Path());
	// With nothing to delete, the result is true.
	EXPECT_TRUE(Manager.CleanupFiles({}, false));

	const FString ReadOnly = SessionFile(Dir, TEXT("G1"), DeadPid, DeadPid, TEXT("Game"));
	WriteStore(ReadOnly);
	// On POSIX systems deleting a file needs write permission on its directory, not on the file,
	// so mode 0400 must not stop it.
	ASSERT_EQ(chmod(ReadOnly.ToUTF8().c_str(), 0400), 0);
	FLogCapture Log;
	// The second entry names a file that was never made. One that is already gone counts as
	// deleted and is not logged.
	EXPECT_TRUE(Manager.CleanupFiles({ { DeadPid, TEXT("Game"), ReadOnly }, { DeadPid, TEXT("Gone"), Dir.File(TEXT("G1_1_1_0_Gone")) } }, true));
	EXPECT_FALSE(IFileManager::Get().FileExists(ReadOnly));
	EXPECT_EQ(Log.Lines().Num(), 0) << Log.Dump();

	// A file that cannot be deleted (its directory is read-only) makes the result false.
	const FString Kept = SessionFile(Dir, TEXT("G1"), DeadPid, DeadPid, TEXT("Kept"));
	WriteStore(Kept);
	ASSERT_EQ(chmod(Dir.Native().c_str(), 0500), 0);
	// The result is kept and judged only after the directory is writable again, so that the
	// temporary directory can be cleared whatever the outcome.
	const bool bDeleted = Manager.CleanupFiles({ { DeadPid, TEXT("Kept"), Kept } }, false);
	ASSERT_EQ(chmod(Dir.Native().c_str(), 0700), 0);
	// Root passes over permission bits, so for root the deletion may succeed and the result proves
	// nothing.
	if (geteuid() != 0)
	{
		EXPECT_FALSE(bDeleted);
	}
}

TEST(SessionFilesTest, ExpiryDeletesSessionFilesOlderThan31Days)
{
	FTempDir Dir;
	FHostTestClock Clock(1000.0, FDateTime::UtcNow());
	constexpr double Day = 86400.0;
	// The limit is strict: a file aged exactly 2,678,400 seconds stays, and one second more
	// deletes it. Expiry goes by the shape of the name and takes numbers a listing refuses, such
	// as 99999999999, which does not fit into 32 bits. The owner file and names of another shape
	// stay at any age. A negative age dates the file in the future.
	struct { const TCHAR* FileName; double AgeSeconds; bool bKept; } Cases[] = {
		{ TEXT("G1_1_2_0_Young"), 30.0 * Day, true },
		{ TEXT("G1_1_2_1_Edge"), 31.0 * Day, true },
		{ TEXT("G1_1_2_2_Expired"), 31.0 * Day + 1.0, false },
		{ TEXT("Other7_5_6_Expired"), 90.0 * Day, false },           // any group, no store index
		{ TEXT("G1_99999999999_2_0_Huge"), 90.0 * Day, false },      // numbers that no listing uses
		{ OwnerFileName, 90.0 * Day, true },
		{ TEXT("notes.txt"), 90.0 * Day, true },
		{ TEXT("G1_1_2_3_Ahead"), -90.0 * Day, true },               // dated ahead: its 31 days start now
	};
	for (const auto& Case : Cases)
	{
		WriteStore(Dir.File(Case.FileName));
		ASSERT_TRUE(IFileManager::Get().SetTimeStamp(Dir.File(Case.FileName), Clock.GetUtc() - FTimespan::FromSeconds(Case.AgeSeconds)));
	}
	FAnalyticsSessionSummaryManager::CleanupExpiredFiles(Dir.Path());
	for (const auto& Case : Cases)
	{
		EXPECT_EQ(IFileManager::Get().FileExists(Dir.File(Case.FileName)), Case.bKept) << FString(Case.FileName).ToUTF8();
	}
	FAnalyticsSessionSummaryManager::CleanupExpiredFiles(Dir.File(TEXT("missing")));

	const FString Ahead = Dir.File(TEXT("G1_1_2_3_Ahead"));
	// Expiry has set the future date back to the present. Otherwise the file would have stayed for
	// 90 + 31 days.
	EXPECT_EQ(IFileManager::Get().GetTimeStamp(Ahead), Clock.GetUtc());
	Clock.Advance(31.0 * Day);
	FAnalyticsSessionSummaryManager::CleanupExpiredFiles(Dir.Path());
	// Exactly 31 days after it was dated anew the file is still there; the next second ends its
	// time.
	EXPECT_TRUE(IFileManager::Get().FileExists(Ahead));
	Clock.Advance(1.0);
	FAnalyticsSessionSummaryManager::CleanupExpiredFiles(Dir.Path());
	EXPECT_FALSE(IFileManager::Get().FileExists(Ahead));
}

TEST(SessionFilesTest, OtherUsersFilesInAStickySharedDirectoryAreLeftAlone)
{
	if (geteuid() != 0)
	{
		GTEST_SKIP() << "files of another user can only be made by root (chown)";
	}
	FOwnerLockGate Gate;
	FHostTestClock Clock(1000.0, FDateTime::UtcNow());
	FTempDir Root;
	const FString Shared = Root.File(TEXT("shared"));
	ASSERT_EQ(mkdir(Shared.ToUTF8().c_str(), 0700), 0);
	// The mode is set in a second step because the umask would take bits from the one given to
	// mkdir. The sticky bit lets many users write here while each may delete only their own files,
	// which is why this directory is accepted where one with plain 0777 is not.
	ASSERT_EQ(chmod(Shared.ToUTF8().c_str(), 01777), 0);
	const auto Write = [&](const FString& Name, const TCHAR* SessionId, bool bForeign) {
		const FString Path = FPaths::Combine(Shared, Name);
		WriteStore(Path, [SessionId](FAnalyticsPropertyStore& Store) {
			Store.Set(TEXT("Internal.UserId"), TEXT("Victim"));
			Store.Set(TEXT("Internal.AppId"), TEXT("App"));
			Store.Set(TEXT("Internal.AppVersion"), TEXT("1"));
			Store.Set(TEXT("Internal.SessionId"), SessionId);
			Store.Set(TEXT("Injected"), 1);
		});
		// EXPECT is used in this lambda because ASSERT returns without a value and does not
		// compile in a function that returns one.
		EXPECT_TRUE(IFileManager::Get().SetTimeStamp(Path, Clock.GetUtc() - FTimespan::FromHours(2.0)));
		if (bForeign)
		{
			EXPECT_EQ(chown(Path.ToUTF8().c_str(), 65534, 65534), 0);
			EXPECT_EQ(chmod(Path.ToUTF8().c_str(), 0644), 0);
		}
		return Path;
	};
	// Another user's whole group, another user's file in this user's group, and another user's owner
	// file naming a running process as owner.
	const FString Own = Write(FString::Printf(TEXT("Own_%u_%u_0_Game"), DeadPid, DeadPid), TEXT("{OWN}"), false);
	const FString Forged = Write(FString::Printf(TEXT("Forged_%u_%u_0_Game"), DeadPid + 1, DeadPid + 1), TEXT("{FORGED}"), true);
	const FString Mixed = Write(FString::Printf(TEXT("Own_%u_%u_0_Extra"), DeadPid, DeadPid + 2), TEXT("{FORGED}"), true);
	// The owner file names the parent process, which is alive. If it were believed, Owner would
	// find the name taken and not become the owner.
	WriteStore(FPaths::Combine(Shared, OwnerFileName), [](FAnalyticsPropertyStore& Store) { Store.Set(TEXT("Game"), uint32(getppid())); });
	ASSERT_EQ(chown(FPaths::Combine(Shared, OwnerFileName).ToUTF8().c_str(), 65534, 65534), 0);

	FLogCapture Log;
	{
		FAnalyticsSessionSummaryManager Owner(TEXT("Game"), TEXT("Mine"), TEXT("U"), TEXT("A"), TEXT("1"), TEXT("{S}"), Shared);
		EXPECT_TRUE(Owner.GetPropertyStoreDir().Equals(Shared, ESearchCase::CaseSensitive));
		ASSERT_TRUE(Owner.IsOrphanGroupsOwner()) << "the owner file of a shared directory is one per user";
		auto Sender = MakeShared<FRecordingSender>();
		Owner.SetSender(Sender);
		// The second pass shows that nothing is repeated: one summary is sent in all, and each
		// skipped file is warned about once.
		for (int32 Pass = 0; Pass < 2; ++Pass)
		{
			Clock.Advance(301.0);
			Owner.Tick();
		}
		ASSERT_EQ(Sender->Sent.Num(), 1);
		EXPECT_EQ(Sender->Sent[0].SessionId, TEXT("{OWN}"));
		EXPECT_EQ(Sender->Sent[0].Value(TEXT("Injected")), TEXT("1"));
		EXPECT_EQ(Sender->Sent[0].Value(TEXT("Injected_1")), TEXT("<none>")) << "the foreign file of the group was merged";
		// The other user's file is left out of the summary and not reported as missing data
		// either.
		EXPECT_EQ(Sender->Sent[0].Value(TEXT("MissingDataFrom")), TEXT("<none>"));

		// Nothing of the other user's was deleted or changed, also not by expiry.
		FAnalyticsSessionSummaryManager::CleanupExpiredFiles(Shared);
		TSharedPtr<FAnalyticsPropertyStore> Made = Owner.MakeStore(1024);
		ASSERT_TRUE(Made.IsValid());
		struct stat Info;
		ASSERT_EQ(stat(Made->GetPathname().ToUTF8().c_str(), &Info), 0);
		// The store's file gives no permission to group or others, although everyone may write the
		// directory around it.
		EXPECT_EQ(Info.st_mode & 077, 0u);
	}
	// This user's own orphan file is gone after its summary was sent, unlike the two files of the
	// other user.
	EXPECT_FALSE(IFileManager::Get().FileExists(Own));
	for (const FString& Path : { Forged, Mixed })
	{
		EXPECT_TRUE(IFileManager::Get().FileExists(Path));
		FAnalyticsPropertyStore Store;
		ASSERT_TRUE(Store.Load(Path));
		EXPECT_FALSE(Store.Contains(TEXT("Internal.WasProcessed")));
		EXPECT_EQ(Log.Count(TEXT("LogAnalyticsSessionSummary: Warning: Skipped session file '") + FPaths::GetCleanFilename(Path) + TEXT("'")), 1) << Log.Dump();
	}
	// Each file written above has "Victim" as its user id, the one that was sent included, so no
	// log line may quote that value.
	EXPECT_FALSE(Log.Contains(TEXT("Victim"))) << Log.Dump();
	struct stat Info;
	ASSERT_EQ(stat(FPaths::Combine(Shared, OwnerFileName).ToUTF8().c_str(), &Info), 0);
	// The other user's owner file was neither replaced nor taken over.
	EXPECT_EQ(Info.st_uid, 65534u);
}
