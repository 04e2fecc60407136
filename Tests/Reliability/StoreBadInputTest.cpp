// Bad input for the property store: hostile and oversized keys and values, and hostile files where
// a store is loaded or created (symlinks, FIFOs, directories, devices, damaged or foreign files).
// Every case has a defined result: a status or false, never a crash, a block or a changed victim.
#include "BadInputSupport.h"
#include "ChildProcess.h"
#include "TempDir.h"

#include "AnalyticsPropertyStore.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
	using EStatus = FAnalyticsPropertyStore::EStatus;
	constexpr int32 Mebibyte = 1024 * 1024;

	std::string Utf8Of(const FString& Text)
	{
		return Text.ToUTF8();
	}

	void WriteFile(const std::string& Path, const std::string& Bytes)
	{
		std::ofstream(Path, std::ios::binary) << Bytes;
	}

	std::string ReadFile(const std::string& Path)
	{
		std::ifstream In(Path, std::ios::binary);
		return std::string(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
	}

	// A valid store at Path holding "Kept" = 1, synced.
	void MakeValidStore(const FString& Path)
	{
		FAnalyticsPropertyStore Store;
		ASSERT_TRUE(Store.Create(Path, 256));
		ASSERT_EQ(Store.Set(TEXT("Kept"), int32(1)), FAnalyticsPropertyStore::Success);
		ASSERT_EQ(Store.Flush(false), FAnalyticsPropertyStore::Success);
	}

	// The one line a StoreProbeChild printed, or "" when it printed none or failed.
	std::string Probe(const TArray<FString>& Args)
	{
		FChildProcess Child(TEXT("StoreProbeChild"), Args);
		FString Line;
		const bool bLine = Child.ReadLine(Line, 30.0);
		const int Result = Child.Wait();
		EXPECT_EQ(Result, 0) << "StoreProbeChild " << (Args.Num() > 1 ? Args[1].ToUTF8() : "");
		return bLine ? Line.ToUTF8() : std::string();
	}
}

// Keys take up to 1024 UTF-8 bytes and text values up to 1 MiB: a key or value past its limit is
// refused with its status and leaves the store as it was; every other text, however hostile, is
// stored and reads back as its UTF-8 (unpaired surrogates as U+FFFD), also from the file.
TEST(StoreBadInputTest, KeysAndValuesAtAndPastTheirLimitsAndHostileTexts)
{
	struct FCase
	{
		std::string What;
		FString Key;
		FString Value;
		EStatus Expected;
	};
	std::vector<FCase> Cases = {
		{ "key of 1024 bytes", Repeated(u'k', 1024), TEXT("v"), FAnalyticsPropertyStore::Success },
		{ "key of 1025 bytes", Repeated(u'k', 1025), TEXT("v"), FAnalyticsPropertyStore::InvalidKey },
		{ "key of 1 MiB", Repeated(u'k', Mebibyte), TEXT("v"), FAnalyticsPropertyStore::InvalidKey },
		{ "key of 512 two-byte characters", Repeated(u'\x00E9', 512), TEXT("v"), FAnalyticsPropertyStore::Success },
		{ "key of 342 three-byte characters", Repeated(u'\x20AC', 342), TEXT("v"), FAnalyticsPropertyStore::InvalidKey },
		{ "empty key", TEXT(""), TEXT("empty key"), FAnalyticsPropertyStore::Success },
		{ "value of 1 MiB", TEXT("ValueAtLimit"), Repeated(u'v', Mebibyte), FAnalyticsPropertyStore::Success },
		{ "value of 1 MiB and a byte", TEXT("ValuePastLimit"), Repeated(u'v', Mebibyte + 1), FAnalyticsPropertyStore::TooLarge },
		{ "value of 1 MiB in two-byte characters", TEXT("WideAtLimit"), Repeated(u'\x00E9', Mebibyte / 2), FAnalyticsPropertyStore::Success },
		{ "value past 1 MiB in pairs", TEXT("PairsPastLimit"), Repeated(u'\xD83D', Mebibyte / 4 + 1, u'\xDE00'), FAnalyticsPropertyStore::TooLarge },
		{ "value of unpaired surrogates under 1 MiB", TEXT("Unpaired"), Repeated(u'\xDC00', Mebibyte / 3), FAnalyticsPropertyStore::Success },
	};
	for (const FHostileText& Hostile : HostileTexts())
	{
		// Keys holding unpaired surrogates have a test of their own below.
		if (!HasUnpairedSurrogate(Hostile.Text))
		{
			Cases.push_back({ std::string("hostile key: ") + Hostile.What, Hostile.Text, TEXT("hostile key"), FAnalyticsPropertyStore::Success });
		}
		Cases.push_back({ std::string("hostile value: ") + Hostile.What, FString(TEXT("Value ")) + FString::FromUTF8(Hostile.What), Hostile.Text, FAnalyticsPropertyStore::Success });
	}

	FTempDir Dir;
	const FString Path = Dir.File(TEXT("Store"));
	FAnalyticsPropertyStore Store;
	ASSERT_TRUE(Store.Create(Path, 256));
	int32 Stored = 0;
	for (const FCase& Case : Cases)
	{
		SCOPED_TRACE(Case.What);
		const int32 Before = Store.Num();
		EXPECT_EQ(Store.Set(Case.Key, Case.Value), Case.Expected);
		Stored += Case.Expected == FAnalyticsPropertyStore::Success ? 1 : 0;
		EXPECT_EQ(Store.Num(), Before + (Case.Expected == FAnalyticsPropertyStore::Success ? 1 : 0));
	}
	ASSERT_EQ(Store.Flush(false), FAnalyticsPropertyStore::Success);

	FAnalyticsPropertyStore Reloaded;
	ASSERT_TRUE(Reloaded.Load(Path));
	EXPECT_EQ(Reloaded.Num(), Stored);
	for (const FCase& Case : Cases)
	{
		SCOPED_TRACE(Case.What);
		for (const FAnalyticsPropertyStore* Reader : { &Store, &Reloaded })
		{
			FString Value;
			const EStatus Status = Reader->Get(Case.Key, Value);
			if (Case.Expected != FAnalyticsPropertyStore::Success)
			{
				EXPECT_EQ(Status, FAnalyticsPropertyStore::NotFound);
				continue;
			}
			EXPECT_EQ(Status, FAnalyticsPropertyStore::Success) << (Reader == &Store ? "same store" : "reloaded");
			EXPECT_TRUE(Utf8Of(Value) == ExpectedUtf8(Case.Value, false)) << Value.Len() << " units read back";
		}
	}
	std::printf("[ figures  ] property store texts: %zu cases, %d stored and read back (also after a reload), %zu refused with their status\n",
		Cases.size(), Stored, Cases.size() - size_t(Stored));
}

// The file stops at 16 MiB: megabyte values fill it until a Set says TooLarge, and everything
// stored before stays readable, also from the file.
TEST(StoreBadInputTest, AFullFileRefusesMoreAndKeepsWhatItHolds)
{
	FTempDir Dir;
	const FString Path = Dir.File(TEXT("Store"));
	FAnalyticsPropertyStore Store;
	ASSERT_TRUE(Store.Create(Path, 256));
	const FString Big = Repeated(u'b', Mebibyte);
	int32 Stored = 0;
	EStatus Status = FAnalyticsPropertyStore::Success;
	for (; Stored < 32 && (Status = Store.Set(FString::Printf(TEXT("Big%d"), Stored), Big)) == FAnalyticsPropertyStore::Success; ++Stored)
	{
	}
	EXPECT_EQ(Status, FAnalyticsPropertyStore::TooLarge);
	EXPECT_GE(Stored, 1);
	// Room for a small value may be left; either way the store still answers.
	const EStatus Small = Store.Set(TEXT("Small"), int32(5));
	EXPECT_TRUE(Small == FAnalyticsPropertyStore::Success || Small == FAnalyticsPropertyStore::TooLarge);

	FAnalyticsPropertyStore Reloaded;
	ASSERT_TRUE(Reloaded.Load(Path));
	EXPECT_EQ(Reloaded.Num(), Stored + (Small == FAnalyticsPropertyStore::Success ? 1 : 0));
	for (int32 Index = 0; Index < Stored; ++Index)
	{
		FString Value;
		ASSERT_EQ(Reloaded.Get(FString::Printf(TEXT("Big%d"), Index), Value), FAnalyticsPropertyStore::Success) << Index;
		EXPECT_EQ(Value.Len(), Mebibyte);
	}
	std::printf("[ figures  ] property store size limit: %d values of 1 MiB stored, the next refused with TooLarge\n", Stored);
}

// Load only binds to a regular store file it finds at the path itself.
TEST(StoreBadInputTest, LoadRefusesEveryHostileFileWithoutBlocking)
{
	FTempDir Dir;
	const FString Valid = Dir.File(TEXT("Valid"));
	MakeValidStore(Valid);
	const std::string ValidBytes = ReadFile(Valid.ToUTF8());
	const auto Native = [&Dir](const char* Name) { return Dir.Native(FString::FromUTF8(Name)); };

	ASSERT_EQ(symlink(Valid.ToUTF8().c_str(), Native("LinkToStore").c_str()), 0);
	ASSERT_EQ(symlink(Native("Missing").c_str(), Native("DanglingLink").c_str()), 0);
	ASSERT_EQ(symlink("/dev/zero", Native("LinkToDevice").c_str()), 0);
	ASSERT_EQ(mkfifo(Native("Fifo").c_str(), 0600), 0);
	ASSERT_EQ(mkdir(Native("Group_1_1_0_Game").c_str(), 0700), 0);
	WriteFile(Native("Empty"), "");
	WriteFile(Native("Tiny"), "HAPS");
	WriteFile(Native("CutHeader"), ValidBytes.substr(0, 63));
	WriteFile(Native("Zeros"), std::string(4096, '\0'));
	std::string Garbage(4096, '\0');
	for (size_t Index = 0; Index < Garbage.size(); ++Index)
	{
		Garbage[Index] = char((Index * 2654435761u) >> 13);
	}
	WriteFile(Native("Garbage"), Garbage);
	// Bytes 0-7 (magic, version, header size) carry the header's checksum.
	for (const size_t At : { size_t(0), size_t(4), size_t(6) })
	{
		std::string Flipped = ValidBytes;
		Flipped[At] = char(Flipped[At] ^ 0x10);
		WriteFile(Native(("HeaderBitFlippedAt" + std::to_string(At)).c_str()), Flipped);
	}
	{
		const int Sparse = open(Native("Huge").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
		ASSERT_GE(Sparse, 0);
		ASSERT_EQ(ftruncate(Sparse, off_t(17) * Mebibyte), 0);
		ASSERT_EQ(pwrite(Sparse, ValidBytes.data(), 64, 0), 64);
		close(Sparse);
	}

	const FString Paths[] = {
		Dir.File(TEXT("LinkToStore")), Dir.File(TEXT("DanglingLink")), Dir.File(TEXT("LinkToDevice")), Dir.File(TEXT("Fifo")),
		Dir.File(TEXT("Group_1_1_0_Game")), Dir.File(TEXT("Empty")), Dir.File(TEXT("Tiny")), Dir.File(TEXT("CutHeader")),
		Dir.File(TEXT("Zeros")), Dir.File(TEXT("Garbage")), Dir.File(TEXT("HeaderBitFlippedAt0")), Dir.File(TEXT("HeaderBitFlippedAt4")),
		Dir.File(TEXT("HeaderBitFlippedAt6")), Dir.File(TEXT("Huge")),
		Dir.File(TEXT("Missing")), TEXT("/dev/zero"), TEXT("/dev/null"), Dir.Path(), Valid + TEXT("/"), TEXT(""),
		Valid + Units(std::u16string_view(u"\0x", 2)),
	};
	for (const FString& Path : Paths)
	{
		SCOPED_TRACE(ExpectedUtf8(Path, false));
		FAnalyticsPropertyStore Store;
		EXPECT_FALSE(Store.Load(Path));
		EXPECT_FALSE(Store.IsBound());
		int32 Value = 0;
		EXPECT_EQ(Store.Get(TEXT("Kept"), Value), FAnalyticsPropertyStore::NotBound);
		EXPECT_EQ(Store.Set(TEXT("Kept"), int32(2)), FAnalyticsPropertyStore::NotBound);
	}
	// None of the refused loads touched the store the first link points to.
	EXPECT_EQ(ReadFile(Valid.ToUTF8()), ValidBytes);
	std::printf("[ figures  ] hostile files: %zu paths refused by Load, none blocked\n", std::size(Paths));
}

// Create makes a new file and renames it over the path: whatever sits there (a symlink, a FIFO) is
// replaced, never written through; a directory or a missing parent makes it fail.
TEST(StoreBadInputTest, CreateReplacesHostileEntriesAndNeverWritesThroughThem)
{
	FTempDir Dir;
	const std::string Victim = Dir.Native(TEXT("Victim"));
	WriteFile(Victim, "victim's own bytes");
	ASSERT_EQ(symlink(Victim.c_str(), Dir.Native(TEXT("Link")).c_str()), 0);
	ASSERT_EQ(mkfifo(Dir.Native(TEXT("Fifo")).c_str(), 0600), 0);
	ASSERT_EQ(mkdir(Dir.Native(TEXT("Directory")).c_str(), 0700), 0);

	struct FCreateCase
	{
		const char* Name;
		bool bCreated;
	};
	const FCreateCase Cases[] = {
		{ "Link", true },
		{ "Fifo", true },
		{ "Directory", false },
		{ "Missing/Store", false },
	};
	for (const FCreateCase& Case : Cases)
	{
		SCOPED_TRACE(Case.Name);
		const FString Path = Dir.File(FString::FromUTF8(Case.Name));
		FAnalyticsPropertyStore Store;
		EXPECT_EQ(Store.Create(Path, 256), Case.bCreated);
		if (Case.bCreated)
		{
			EXPECT_EQ(Store.Set(TEXT("Written"), int32(1)), FAnalyticsPropertyStore::Success);
			struct stat Info;
			ASSERT_EQ(lstat(Path.ToUTF8().c_str(), &Info), 0);
			EXPECT_TRUE(S_ISREG(Info.st_mode));
			EXPECT_EQ(Info.st_mode & 0777, 0600u);
		}
	}
	EXPECT_EQ(ReadFile(Victim), "victim's own bytes");
	struct stat Info;
	ASSERT_EQ(stat(Dir.Native(TEXT("Directory")).c_str(), &Info), 0);
	EXPECT_TRUE(S_ISDIR(Info.st_mode));
}

// Files of other modes and of another user, probed by a child process: as root, the child runs as
// "nobody" (root itself reads every file whatever its mode); otherwise it runs as the files' owner.
TEST(StoreBadInputTest, FilesOfOtherUsersAndModesLoadReadOnlyOrNotAtAll)
{
	struct FModeCase
	{
		const char* Name;
		mode_t Mode;
		const char* Expected;
	};
	// Statuses: 0 Success, 1 NotFound, 6 NotBound, 7 ReadOnly.
	const FModeCase AsAnotherUser[] = {
		{ "Unreadable", 0000, "load=0 set=6 get=6" },
		{ "OwnerOnly", 0600, "load=0 set=6 get=6" },
		{ "ReadableByAll", 0644, "load=1 set=7 get=1" },
		{ "WritableByAll", 0666, "load=1 set=0 get=1" },
	};
	const FModeCase AsTheOwner[] = {
		{ "Unreadable", 0000, "load=0 set=6 get=6" },
		{ "ReadOnly", 0444, "load=1 set=7 get=1" },
	};
	const bool bRoot = geteuid() == 0;
	const FString User = bRoot ? TEXT("65534") : TEXT("-");
	FTempDir Dir;
	ASSERT_EQ(chmod(Dir.Native().c_str(), bRoot ? 0755 : 0700), 0);
	for (const FModeCase& Case : bRoot ? std::vector<FModeCase>(std::begin(AsAnotherUser), std::end(AsAnotherUser))
										: std::vector<FModeCase>(std::begin(AsTheOwner), std::end(AsTheOwner)))
	{
		SCOPED_TRACE(Case.Name);
		const FString Path = Dir.File(FString::FromUTF8(Case.Name));
		MakeValidStore(Path);
		ASSERT_EQ(chmod(Path.ToUTF8().c_str(), Case.Mode), 0);
		EXPECT_EQ(Probe({ User, TEXT("load"), Path }), Case.Expected);
	}
	if (bRoot)
	{
		// A directory the user may not write to: no store can be made there, and nothing is left.
		EXPECT_EQ(Probe({ User, TEXT("create"), Dir.File(TEXT("NotMine")) }), "create=0");
		EXPECT_NE(access(Dir.Native(TEXT("NotMine")).c_str(), F_OK), 0);
	}
}

// Another writer cutting a bound store's file shorter (a truncating tool, a full disk's cleanup)
// must not crash the process that has it mapped.
// DISABLED: fails today. A bound store reads and writes the file only through its mapping
// (Host/Analytics/Private/PropertyStoreIndex.cpp), which keeps its size after the cut: the first
// access to a page past the new end raises SIGBUS and the process dies. Cut to 0 bytes, that is
// already the header read in FPropertyStoreIndex::Refresh; cut to 100 or 4096 bytes, the new
// record that FPropertyStoreIndex::Append writes for a Set.
TEST(StoreBadInputTest, DISABLED_FileCutShorterUnderABoundStoreGivesAStatusNotACrash)
{
	FTempDir Dir;
	for (const char* Bytes : { "0", "100", "4096" })
	{
		SCOPED_TRACE(Bytes);
		const FString Path = Dir.File(FString::Printf(TEXT("Cut%s"), *FString::FromUTF8(Bytes)));
		{
			// Several pages, so that each cut leaves mapped pages past the end of the file.
			FAnalyticsPropertyStore Store;
			ASSERT_TRUE(Store.Create(Path, 256));
			ASSERT_EQ(Store.Set(TEXT("Filler"), Repeated(u'f', 20000)), FAnalyticsPropertyStore::Success);
			ASSERT_EQ(Store.Flush(false), FAnalyticsPropertyStore::Success);
		}
		FChildProcess Child(TEXT("StoreProbeChild"), { TEXT("-"), TEXT("shrink"), Path, FString::FromUTF8(Bytes) });
		FString Line;
		Child.ReadLine(Line, 30.0);
		EXPECT_EQ(Child.Wait(), 0);
		EXPECT_FALSE(Line.IsEmpty());
	}
}

// Keys with unpaired surrogates: the file holds keys as UTF-8 (U+FFFD for such a unit), and the
// writer and a reader of the file must agree on every key and value.
TEST(StoreBadInputTest, KeysWithUnpairedSurrogatesReadBackUnderTheirOwnNames)
{
	const FString Keys[] = { Units(u"x\xD800y"), Units(u"x\xDC00y"), Units(u"end\xDBFF") };
	FTempDir Dir;
	const FString Path = Dir.File(TEXT("Store"));
	FAnalyticsPropertyStore Writer;
	ASSERT_TRUE(Writer.Create(Path, 256));
	for (int32 Index = 0; Index < int32(std::size(Keys)); ++Index)
	{
		ASSERT_EQ(Writer.Set(Keys[Index], Index), FAnalyticsPropertyStore::Success);
	}
	FAnalyticsPropertyStore Reader;
	ASSERT_TRUE(Reader.Load(Path));
	EXPECT_EQ(Reader.Num(), Writer.Num());
	for (int32 Index = 0; Index < int32(std::size(Keys)); ++Index)
	{
		int32 Written = -1;
		int32 Read = -1;
		EXPECT_EQ(Writer.Get(Keys[Index], Written), FAnalyticsPropertyStore::Success);
		EXPECT_EQ(Reader.Get(Keys[Index], Read), FAnalyticsPropertyStore::Success) << ExpectedUtf8(Keys[Index], false);
		EXPECT_EQ(Read, Written);
	}
}
