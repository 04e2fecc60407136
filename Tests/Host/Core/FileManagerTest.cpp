/*
 * Runs the file manager against real files, each disk test in a temporary directory of its own.
 * Entries are often prepared with standard streams, symlink and chmod, so the manager is checked
 * against a state it did not create itself. Results are read back through its queries, and the age
 * and delete tests add a test clock and a log capture, which must be alive when the call under
 * test is made. The path functions at the end work on text alone and need no disk.
 */
#include "HostCore.h"
#include "LogCapture.h"
#include "TempDir.h"
#include "TestClock.h"

#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
	// The stream is a temporary, so the file is written and closed when the statement ends. A
	// failure goes unreported, and the parent directory must already exist.
	void WriteFile(const FTempDir& Temp, const TCHAR* Name, const char* Content = "x")
	{
		std::ofstream(Temp.Native(Name)) << Content;
	}

	// What DeleteRules prepares at the path before it deletes.
	enum EEntry { Missing, Plain, ReadOnly, Directory };
}

TEST(FileManagerTest, TellsFilesFromDirectories)
{
	FTempDir Temp;
	IFileManager& Files = IFileManager::Get();
	WriteFile(Temp, TEXT("file"));
	ASSERT_TRUE(Files.MakeDirectory(Temp.File(TEXT("dir"))));
	ASSERT_EQ(symlink(Temp.Native(TEXT("file")).c_str(), Temp.Native(TEXT("link")).c_str()), 0);
	// The target is never created, so this link leads nowhere.
	ASSERT_EQ(symlink(Temp.Native(TEXT("gone")).c_str(), Temp.Native(TEXT("dangling")).c_str()), 0);

	// Links are followed: one to a file counts as a file, and a dangling one as neither kind. The
	// row with the NUL gives the length 2 explicitly to keep the NUL in the path; if the path were
	// cut there, it would name the existing file and wrongly be found.
	struct { FString Path; bool bFile; bool bDirectory; } Cases[] = {
		{ Temp.File(TEXT("file")), true, false },
		{ Temp.File(TEXT("dir")), false, true },
		{ Temp.File(TEXT("link")), true, false },
		{ Temp.File(TEXT("dangling")), false, false },
		{ Temp.File(TEXT("missing")), false, false },
		{ Temp.File(TEXT("file/below")), false, false },
		{ Temp.File(TEXT("file")) + FString(u"\0x", 2), false, false },  // never cut short at the NUL
		{ FString(), false, false },
	};
	for (const auto& Case : Cases)
	{
		EXPECT_EQ(Files.FileExists(Case.Path), Case.bFile) << Case.Path.ToUTF8();
		EXPECT_EQ(Files.DirectoryExists(Case.Path), Case.bDirectory) << Case.Path.ToUTF8();
	}
}

TEST(FileManagerTest, MakesDirectoriesWithTheirParentsOnlyWhenAsked)
{
	FTempDir Temp;
	IFileManager& Files = IFileManager::Get();
	const FString Deep = FPaths::Combine(Temp.Path(), TEXT("a"), TEXT("b"), TEXT("c"));
	// Three levels are missing. Without the second argument the call fails and must not leave even
	// the first level behind.
	EXPECT_FALSE(Files.MakeDirectory(Deep));
	EXPECT_FALSE(Files.DirectoryExists(Temp.File(TEXT("a"))));
	EXPECT_TRUE(Files.MakeDirectory(Deep, true));
	EXPECT_TRUE(Files.DirectoryExists(Deep));
	EXPECT_TRUE(Files.MakeDirectory(Deep, true));  // already there
	// An existing directory counts as success with or without the flag.
	EXPECT_TRUE(Files.MakeDirectory(Deep));

	WriteFile(Temp, TEXT("plain"));
	// A file of that name is in the way, which is not the same as a directory being there. Below,
	// the file stands where a parent would be needed, and the flag doesn't help.
	EXPECT_FALSE(Files.MakeDirectory(Temp.File(TEXT("plain"))));
	EXPECT_FALSE(Files.MakeDirectory(Temp.File(TEXT("plain/sub")), true));
}

TEST(FileManagerTest, IteratesTheEntriesDirectlyInsideADirectory)
{
	FTempDir Temp;
	IFileManager& Files = IFileManager::Get();
	WriteFile(Temp, TEXT("one"));
	WriteFile(Temp, TEXT("two"));
	ASSERT_TRUE(Files.MakeDirectory(Temp.File(TEXT("sub/deeper")), true));
	// This file and "deeper" lie one level down, so neither may turn up in the listing.
	WriteFile(Temp, TEXT("sub/inner"));

	TArray<FString> Seen;
	// Returning true asks for the next entry. The visitor gets the full path, as the expected list
	// shows, not just the name.
	EXPECT_TRUE(Files.IterateDirectory(Temp.Path(), [&](const TCHAR* Path, bool bIsDirectory) {
		Seen.Add(FString(Path) + (bIsDirectory ? TEXT(" dir") : TEXT(" file")));
		return true;
	}));
	// The system lists entries in no fixed order, so they are sorted before the comparison.
	Seen.Sort([](const FString& A, const FString& B) { return A.Compare(B, ESearchCase::CaseSensitive) < 0; });
	const TArray<FString> Expected = { Temp.File(TEXT("one")) + TEXT(" file"), Temp.File(TEXT("sub")) + TEXT(" dir"), Temp.File(TEXT("two")) + TEXT(" file") };
	EXPECT_EQ(Seen, Expected);

	// The visitor may stop early, and may delete what it is shown.
	int32 Visits = 0;
	// The first visit returns true and the second false, so one of the three entries is never
	// shown, and the false result reports the early stop.
	EXPECT_FALSE(Files.IterateDirectory(Temp.Path(), [&](const TCHAR*, bool) { return ++Visits < 2; }));
	EXPECT_EQ(Visits, 2);
	// Directories are passed over. The visitor returns Delete's own result, so a failed delete
	// would end the walk and turn the whole result false.
	EXPECT_TRUE(Files.IterateDirectory(Temp.Path(), [&](const TCHAR* Path, bool bIsDirectory) { return bIsDirectory || Files.Delete(Path); }));
	EXPECT_FALSE(Files.FileExists(Temp.File(TEXT("one"))));

	// A missing path and a plain file both give false although the visitor never asks to stop, so
	// false alone does not tell why the walk ended.
	EXPECT_FALSE(Files.IterateDirectory(Temp.File(TEXT("missing")), [](const TCHAR*, bool) { return true; }));
	EXPECT_FALSE(Files.IterateDirectory(Temp.File(TEXT("sub/inner")), [](const TCHAR*, bool) { return true; }));
}

TEST(FileManagerTest, FileAgeFollowsTheTestClockAndTheTimeStamp)
{
	FTempDir Temp;
	IFileManager& Files = IFileManager::Get();
	WriteFile(Temp, TEXT("aged"));
	const FString Path = Temp.File(TEXT("aged"));
	// Age is measured against this clock's UTC, which makes the exact values below possible.
	FHostTestClock Clock(1000.0, FDateTime(2021, 6, 1, 12, 0, 0));

	ASSERT_TRUE(Files.SetTimeStamp(Path, FDateTime(2021, 6, 1, 11, 0, 0, 500)));
	EXPECT_EQ(Files.GetTimeStamp(Path), FDateTime(2021, 6, 1, 11, 0, 0, 500));
	// From 11:00:00.500 to 12:00:00 is 3599.5 seconds, so the half second must survive in the
	// file's time stamp.
	EXPECT_DOUBLE_EQ(Files.GetFileAgeSeconds(Path), 3599.5);
	Clock.Advance(31 * 86400.0);
	EXPECT_DOUBLE_EQ(Files.GetFileAgeSeconds(Path), 3599.5 + 31 * 86400.0);

	// A time stamp before 1970 survives the trip through the system.
	ASSERT_TRUE(Files.SetTimeStamp(Path, FDateTime(1969, 12, 31, 23, 59, 59, 250)));
	EXPECT_EQ(Files.GetTimeStamp(Path), FDateTime(1969, 12, 31, 23, 59, 59, 250));

	// -1 marks a missing file, so callers have to test for it before comparing ages.
	EXPECT_EQ(Files.GetFileAgeSeconds(Temp.File(TEXT("missing"))), -1.0);
	EXPECT_FALSE(Files.SetTimeStamp(Temp.File(TEXT("missing")), FDateTime(2021, 1, 1)));
}

TEST(FileManagerTest, DeleteRules)
{
	FTempDir Temp;
	IFileManager& Files = IFileManager::Get();
	// A missing file counts as deleted unless it is required to exist. A read-only file needs
	// bEvenReadOnly, a directory is refused even with it, and bQuiet silences the warning without
	// changing the result. The rows use different names, so what one leaves behind can't affect
	// the next.
	struct
	{
		const TCHAR* Name;
		EEntry Kind;
		bool bRequireExists, bEvenReadOnly, bQuiet;
		bool bResult;
		bool bLogged;
	} Cases[] = {
		{ TEXT("missing"), Missing, false, false, false, true, false },
		{ TEXT("missing-required"), Missing, true, false, false, false, true },
		{ TEXT("missing-required-quiet"), Missing, true, false, true, false, false },
		{ TEXT("plain"), Plain, true, false, false, true, false },
		{ TEXT("read-only"), ReadOnly, false, false, false, false, true },
		{ TEXT("read-only-quiet"), ReadOnly, false, false, true, false, false },
		{ TEXT("read-only-forced-quiet"), ReadOnly, false, true, true, true, false },
		{ TEXT("directory"), Directory, false, true, false, false, true },
	};
	for (const auto& Case : Cases)
	{
		const FString Path = Temp.File(Case.Name);
		if (Case.Kind == Plain || Case.Kind == ReadOnly)
		{
			WriteFile(Temp, Case.Name);
		}
		if (Case.Kind == ReadOnly)
		{
			// POSIX lets a file be unlinked when its directory is writable, whatever the file's
			// own mode, so the refusal has to come from Delete itself.
			chmod(Path.ToUTF8().c_str(), 0444);
		}
		if (Case.Kind == Directory)
		{
			Files.MakeDirectory(Path);
		}
		// Created after the setup and anew for each row, so a warning found here belongs to this
		// Delete.
		FLogCapture Log;
		EXPECT_EQ(Files.Delete(Path, Case.bRequireExists, Case.bEvenReadOnly, Case.bQuiet), Case.bResult) << FString(Case.Name).ToUTF8();
		EXPECT_EQ(Log.Contains(TEXT("LogFileManager: Warning: Could not delete '") + Path + TEXT("'")), Case.bLogged) << Log.Dump();
		// A failed result leaves the entry in place only if there was one: "missing-required"
		// fails, yet nothing is there afterwards.
		const bool bStillThere = Case.Kind != Missing && !Case.bResult;
		EXPECT_EQ(Files.FileExists(Path) || Files.DirectoryExists(Path), bStillThere) << FString(Case.Name).ToUTF8();
	}
}

TEST(FileManagerTest, DeletingASymbolicLinkKeepsItsTarget)
{
	FTempDir Temp;
	WriteFile(Temp, TEXT("target"));
	ASSERT_EQ(symlink(Temp.Native(TEXT("target")).c_str(), Temp.Native(TEXT("link")).c_str()), 0);
	EXPECT_TRUE(IFileManager::Get().Delete(Temp.File(TEXT("link")), true));
	EXPECT_TRUE(IFileManager::Get().FileExists(Temp.File(TEXT("target"))));
	// The check follows links and the target still exists, so false here means the link itself is
	// gone.
	EXPECT_FALSE(IFileManager::Get().FileExists(Temp.File(TEXT("link"))));
}

TEST(FileManagerTest, PathText)
{
	// Both kinds of slash separate. A trailing slash gives an empty name and the directory without
	// the slash, and a bare name has an empty directory.
	struct { const TCHAR* Path; const TCHAR* CleanName; const TCHAR* Directory; } Names[] = {
		{ TEXT("/a/b/file.txt"), TEXT("file.txt"), TEXT("/a/b") },
		{ TEXT("file"), TEXT("file"), TEXT("") },
		{ TEXT("dir/"), TEXT(""), TEXT("dir") },
		{ TEXT("C:\\x\\y.ini"), TEXT("y.ini"), TEXT("C:\\x") },
		{ TEXT(""), TEXT(""), TEXT("") },
	};
	for (const auto& Case : Names)
	{
		EXPECT_EQ(FPaths::GetCleanFilename(Case.Path).ToUTF8(), FString(Case.CleanName).ToUTF8());
		EXPECT_EQ(FPaths::GetPath(Case.Path).ToUTF8(), FString(Case.Directory).ToUTF8());
	}

	EXPECT_EQ(FPaths::Combine(TEXT("a"), TEXT("b")).ToUTF8(), "a/b");
	// Slashes on both sides of a joint become one.
	EXPECT_EQ(FPaths::Combine(TEXT("a/"), TEXT("/b"), FString(TEXT("c"))).ToUTF8(), "a/b/c");
	// An empty part adds no slash, in the middle or at the front, so "" and "x" give "x" and not
	// the absolute "/x".
	EXPECT_EQ(FPaths::Combine(TEXT("/root"), TEXT(""), TEXT("x")).ToUTF8(), "/root/x");
	EXPECT_EQ(FPaths::Combine(TEXT(""), TEXT("x")).ToUTF8(), "x");
	EXPECT_EQ(FPaths::Combine(TEXT("only")).ToUTF8(), "only");
}
