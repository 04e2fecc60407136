// The spool directory of an application ID: made private, or refused with a warning that names
// neither the ID nor the path; the directory names IDs map to; the files it lists, in order; and
// the age and size bounds, which drop the oldest files no one holds and count their events.
#include "SpoolTestSupport.h"

#include "LogCapture.h"
#include "TestClock.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

using namespace SpoolTest;

namespace
{
	mode_t ModeOf(const std::string& Path)
	{
		struct stat Status{};
		return lstat(Path.c_str(), &Status) == 0 ? Status.st_mode & 07777 : mode_t(-1);
	}

	TArray<FString> Names(const TArray<FString>& Paths)
	{
		TArray<FString> Result;
		for (const FString& Path : Paths)
		{
			Result.Add(FPaths::GetCleanFilename(Path));
		}
		return Result;
	}

	std::vector<std::string> Utf8(const TArray<FString>& Texts)
	{
		std::vector<std::string> Result;
		for (const FString& Text : Texts)
		{
			Result.push_back(Text.ToUTF8());
		}
		return Result;
	}

	// A file name of the spool's form, as made at Time.
	FString SpoolName(FDateTime Time, const TCHAR* Rest = TEXT("-1-1"))
	{
		return FString::Printf(TEXT("%020lld%s.vqspool"), (long long)Time.GetTicks(), Rest);
	}
}

class DeliverySpoolTest : public ::testing::Test
{
protected:
	FHostTestClock Clock{ 1000.0, FDateTime(2021, 6, 1) };
	FTempDir Root;
};

TEST_F(DeliverySpoolTest, DirectoryIsMadeOrNarrowedToThisUserAlone)
{
	const FString Nested = Root.File(TEXT("state/spool"));
	FDeliverySettings Settings;
	Settings.SpoolDirectory = Nested;
	const TSharedPtr<FDeliverySpool> Made = FDeliverySpool::Open(Settings, TEXT("Game"));
	ASSERT_TRUE(Made);
	EXPECT_EQ(Made->GetDir().ToUTF8(), Nested.ToUTF8() + "/Game");
	for (const char* Part : { "state", "state/spool", "state/spool/Game" })
	{
		EXPECT_EQ(ModeOf(Root.Native() + "/" + Part), mode_t(0700)) << Part;
	}

	const std::string Wide = Root.Native() + "/Wide";
	ASSERT_EQ(mkdir(Wide.c_str(), 0700), 0);
	ASSERT_EQ(chmod(Wide.c_str(), 0755), 0);
	const int Kept = open((Wide + "/" + SpoolName(Clock.GetUtc()).ToUTF8()).c_str(), O_CREAT | O_WRONLY, 0600);
	close(Kept);
	EXPECT_TRUE(OpenSpool(Root, TEXT("Wide")));
	EXPECT_EQ(ModeOf(Wide), mode_t(0700));
	EXPECT_EQ(OpenSpool(Root, TEXT("Wide"))->ListFiles().Num(), 1) << "narrowing keeps what is inside";

	// Without a directory in the settings, the spool lives in the user's state directory.
	const char* State = std::getenv("XDG_STATE_HOME");
	ASSERT_TRUE(State);
	const TSharedPtr<FDeliverySpool> Default = FDeliverySpool::Open(FDeliverySettings(), TEXT("DefaultRootTest"));
	ASSERT_TRUE(Default);
	EXPECT_EQ(FDeliverySpool::DefaultRoot().ToUTF8(), std::string(State) + "/AnalyticsVQ/Delivery");
	EXPECT_EQ(Default->GetDir().ToUTF8(), FDeliverySpool::DefaultRoot().ToUTF8() + "/DefaultRootTest");
	EXPECT_EQ(ModeOf(Default->GetDir().ToUTF8()), mode_t(0700));
	rmdir(Default->GetDir().ToUTF8().c_str());
}

TEST_F(DeliverySpoolTest, WhatIsNotADirectoryOfThisUserIsRefusedWithAWarningThatNamesNothing)
{
	const std::string Target = Root.Native() + "/target";
	ASSERT_EQ(mkdir(Target.c_str(), 0755), 0);
	ASSERT_EQ(chmod(Target.c_str(), 0755), 0);
	struct { const char* AppID; std::function<bool(const std::string&)> Make; } Cases[] = {
		{ "SecretLink", [&](const std::string& Path) { return symlink(Target.c_str(), Path.c_str()) == 0; } },
		{ "SecretFile", [](const std::string& Path) { return close(open(Path.c_str(), O_CREAT | O_WRONLY, 0600)) == 0; } },
		{ "SecretFifo", [](const std::string& Path) { return mkfifo(Path.c_str(), 0600) == 0; } },
		{ "SecretOthers", [](const std::string& Path) {
			 return mkdir(Path.c_str(), 0700) == 0 && (geteuid() != 0 || chown(Path.c_str(), 65534, 65534) == 0);
		 } },
	};
	for (const auto& Case : Cases)
	{
		if (std::string(Case.AppID) == "SecretOthers" && geteuid() != 0)
		{
			continue;
		}
		ASSERT_TRUE(Case.Make(Root.Native() + "/" + Case.AppID)) << Case.AppID << ": " << std::strerror(errno);
		FLogCapture Log;
		EXPECT_FALSE(OpenSpool(Root, FString::FromUTF8(Case.AppID))) << Case.AppID;
		EXPECT_EQ(Log.Count(TEXT("LogAnalytics: Warning: The delivery spool is off for this provider: its directory is not safe to use")), 1) << Log.Dump();
		EXPECT_FALSE(Log.Contains(FString::FromUTF8(Case.AppID))) << Log.Dump();
		EXPECT_FALSE(Log.Contains(Root.Path())) << Log.Dump();
	}
	EXPECT_EQ(ModeOf(Target), mode_t(0755)) << "a symlink's target is never narrowed";
}

TEST_F(DeliverySpoolTest, EveryApplicationIDNamesADirectoryOfItsOwnInsideTheRoot)
{
	struct { FString AppID; const char* Expected; } Cases[] = {
		{ TEXT("Plain-ID_09azAZ"), "Plain-ID_09azAZ" },
		{ TEXT("plain-id_09azaz"), "plain-id_09azaz" },
		{ TEXT("a/b"), "a%2Fb" },
		{ TEXT("../.."), "%2E%2E%2F%2E%2E" },
		{ TEXT("."), "%2E" },
		{ TEXT(".."), "%2E%2E" },
		{ TEXT("100%"), "100%25" },
		{ TEXT("%41"), "%2541" },
		{ TEXT("A"), "A" },
		{ TEXT("my app\t"), "my%20app%09" },
		{ TEXT("back\\slash"), "back%5Cslash" },
		{ TEXT("~7"), "%7E7" },
		{ FString(u"Zo\u00eb \u4e2d"), "Zo%C3%AB%20%E4%B8%AD" },
		{ FString(std::u16string(66, u'/')), nullptr },  // 198 bytes encoded: still spelled out
		{ FString(std::u16string(67, u'/')), nullptr },  // past 200: shortened
		{ TEXT(""), nullptr },
		{ FString(std::u16string(500, u'x')), nullptr },
		{ FString(std::u16string(499, u'x') + u"y"), nullptr },
		{ FString(std::u16string(200, u'x')), nullptr },
		{ FString(std::u16string(201, u'x')), nullptr },
	};
	std::set<std::string> Seen;
	for (const auto& Case : Cases)
	{
		const std::string Name = FDeliverySpool::DirectoryName(Case.AppID).ToUTF8();
		const std::string Label = Case.AppID.ToUTF8().substr(0, 40);
		if (Case.Expected)
		{
			EXPECT_EQ(Name, Case.Expected) << Label;
		}
		EXPECT_FALSE(Name.empty()) << Label;
		EXPECT_LE(Name.size(), 200u) << Label;
		EXPECT_EQ(Name.find_first_of(std::string("/\0", 2)), std::string::npos) << Label;
		EXPECT_TRUE(Name != "." && Name != "..") << Label;
		EXPECT_TRUE(Seen.insert(Name).second) << Label << " shares the name " << Name;

		const TSharedPtr<FDeliverySpool> Spool = OpenSpool(Root, Case.AppID);
		ASSERT_TRUE(Spool) << Label;
		EXPECT_EQ(Spool->GetDir().ToUTF8(), Root.Native() + "/" + Name) << Label;
		EXPECT_EQ(ModeOf(Spool->GetDir().ToUTF8()), mode_t(0700)) << Label;
	}
}

TEST_F(DeliverySpoolTest, ListsSpoolFilesOldestFirstAndNothingElse)
{
	const TSharedPtr<FDeliverySpool> Spool = OpenSpool(Root);
	ASSERT_TRUE(Spool);
	const FDateTime Start = Clock.GetUtc();
	TArray<FString> Made;
	for (const double Seconds : { 30.0, 10.0, 20.0, 0.0 })
	{
		Clock.SetUtc(Start + FTimespan::FromSeconds(Seconds));
		FString Problem;
		const std::unique_ptr<FSpoolFile> File = FSpoolFile::Create(Spool->GetDir(), OddParams(), 64, Problem);
		ASSERT_TRUE(File) << Problem.ToUTF8();
		Made.Add(FPaths::GetCleanFilename(File->GetPath()));
	}
	const FString Foreign[] = {
		TEXT(".") + SpoolName(Start) + TEXT(".tmp"),  // one being made
		SpoolName(Start) + TEXT(".bak"),
		SpoolName(Start, TEXT("-1")),
		SpoolName(Start, TEXT("-1-1-1")),
		SpoolName(Start, TEXT("-1-x")),
		SpoolName(Start, TEXT("_1_1")),
		SpoolName(Start).Mid(1),                      // 19 digits
		TEXT("a") + SpoolName(Start).Mid(1),
		TEXT("x.vqspool"),
		TEXT("README"),
	};
	for (const FString& Name : Foreign)
	{
		WriteBytes(Spool->GetDir() + TEXT("/") + Name, FBytes(10, 'x'));
	}
	EXPECT_EQ(Utf8(Names(Spool->ListFiles())), Utf8({ Made[3], Made[1], Made[2], Made[0] }));
	for (const FString& Path : Spool->ListFiles())
	{
		EXPECT_EQ(FPaths::GetPath(Path).ToUTF8(), Spool->GetDir().ToUTF8());
	}
}

// Names sort as text, so their numbers are zero-padded: files made within one clock tick (a
// frozen test clock, or a coarse one) still list, and are resent, in the order they were made,
// also past the point where the number gains a digit ("-10" after "-9").
TEST_F(DeliverySpoolTest, FilesMadeWithinOneClockTickListInTheOrderTheyWereMade)
{
	const TSharedPtr<FDeliverySpool> Spool = OpenSpool(Root);
	ASSERT_TRUE(Spool);
	// Enough files that their numbers pass a power of ten (they count on across the process).
	TArray<FString> Made;
	for (int32 Count = 0; Count < 25; ++Count)
	{
		FString Problem;
		const std::unique_ptr<FSpoolFile> File = FSpoolFile::Create(Spool->GetDir(), OddParams(), 16, Problem);
		ASSERT_TRUE(File) << Problem.ToUTF8();
		Made.Add(FPaths::GetCleanFilename(File->GetPath()));
		EXPECT_EQ(Made.Last().Len(), Made[0].Len()) << "every name has the same width";
	}
	EXPECT_EQ(Utf8(Names(Spool->ListFiles())), Utf8(Made));
}

TEST_F(DeliverySpoolTest, BoundsDropTheOldestFilesNoOneHoldsAndCountTheirEvents)
{
	const TSharedPtr<FDeliverySpool> Spool = OpenSpool(Root);
	ASSERT_TRUE(Spool);
	const FDateTime Now = Clock.GetUtc();
	const auto DaysAgo = [&](double Days) { return Now - FTimespan::FromDays(Days); };
	// Makes a file of NumEvents events as of Days ago; one to hold stays open (Held, Building).
	std::vector<std::unique_ptr<FSpoolFile>> Held;
	std::unique_ptr<FSpoolWriter> Building;
	const auto Make = [&](double Days, int32 NumEvents, bool bFinished, bool bHold) {
		Clock.SetUtc(DaysAgo(Days));
		auto Writer = std::make_unique<FSpoolWriter>(Spool, OddParams(), 512);
		for (int32 Index = 0; Index < NumEvents; ++Index)
		{
			Writer->Add(TEXT("Event"));
		}
		TArray<uint8> Sent;
		if (bFinished)
		{
			FPayloadJournal::FFinished Kept = Writer->Finish(Sent);
			if (bHold)
			{
				Held.push_back(std::move(Kept.File));
			}
		}
		else if (bHold)
		{
			Building = std::move(Writer);
		}
	};
	Make(50.0, 5, true, true);    // past the age bound, but held
	Make(40.0, 2, true, false);   // past the age bound
	Make(3.0, 3, false, false);   // a dead builder's, the oldest past the size bound
	Make(2.0, 1, true, false);
	Make(1.0, 4, true, false);
	Make(0.0, 6, false, true);    // being built
	Clock.SetUtc(Now);
	const TArray<FString> Files = Spool->ListFiles();
	ASSERT_EQ(Files.Num(), 6);
	// Foreign things under spool names past the age bound: damaged bytes, which go, and a FIFO
	// and a symlink, which are never opened through and stay.
	const FString Damaged = Spool->GetDir() + TEXT("/") + SpoolName(DaysAgo(35.0));
	WriteBytes(Damaged, FBytes(5000, 'x'));
	const std::string Fifo = (Spool->GetDir() + TEXT("/") + SpoolName(DaysAgo(36.0))).ToUTF8();
	ASSERT_EQ(mkfifo(Fifo.c_str(), 0600), 0);
	FString Outside;
	const TSharedPtr<FDeliverySpool> Other = OpenSpool(Root, TEXT("Other"));
	const FBytes OutsideBytes = MakeFile(Other, 2, true, &Outside);
	const std::string Link = (Spool->GetDir() + TEXT("/") + SpoolName(DaysAgo(37.0))).ToUTF8();
	ASSERT_EQ(symlink(Outside.ToUTF8().c_str(), Link.c_str()), 0);

	FDeliverySettings Settings;
	Settings.MaxSpoolAgeSeconds = 30 * 86400;
	// Room for the files that stay, and for none more.
	Settings.MaxSpoolBytes = 0;
	for (const int32 Index : { 0, 3, 4, 5 })
	{
		Settings.MaxSpoolBytes += int64(ReadBytes(Files[Index]).size());
	}
	Settings.MaxSpoolBytes += int64(Outside.ToUTF8().size());  // the symlink's own size
	FDeliveryCounters Counters;
	for (int32 Round = 0; Round < 2; ++Round)
	{
		Spool->EnforceBounds(Settings, Counters);
		EXPECT_EQ(Utf8(Names(Spool->ListFiles())), Utf8(Names({ Files[0], FString::FromUTF8(Link.c_str()), FString::FromUTF8(Fifo.c_str()), Files[3], Files[4], Files[5] }))) << "round " << Round;
		EXPECT_EQ(Counters.Dropped[int32(EDeliveryDrop::TooOld)].load(), 2u);
		EXPECT_EQ(Counters.Dropped[int32(EDeliveryDrop::SpoolFull)].load(), 3u);
		EXPECT_EQ(Counters.SpoolErrors.load(), 1u);
	}
	EXPECT_EQ(ReadBytes(Outside), OutsideBytes) << "a symlink's target is not touched";

	// Once let go, the expired file goes too; the one still being built stays.
	Held.clear();
	Spool->EnforceBounds(Settings, Counters);
	EXPECT_EQ(Counters.Dropped[int32(EDeliveryDrop::TooOld)].load(), 7u);
	EXPECT_FALSE(Names(Spool->ListFiles()).Contains(FPaths::GetCleanFilename(Files[0])));
	EXPECT_TRUE(Names(Spool->ListFiles()).Contains(FPaths::GetCleanFilename(Files[5])));
}
