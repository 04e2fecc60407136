// Spool files on disk: a payload mirrored by the event cache's journal reads back as the cache
// sent it, with ages as of the reading; a builder killed mid-payload is recovered and finished
// in place once; the lock keeps every other open out; what is not a private regular file, or is
// too large, is refused without being read; and the file-size limit is never passed.
#include "SpoolTestSupport.h"

#include "TestClock.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace SpoolTest;

namespace
{
	void ExpectSameParams(const FDeliveryParams& Actual, const FDeliveryParams& Expected)
	{
		EXPECT_EQ(Actual.SessionID.ToUTF8(), Expected.SessionID.ToUTF8());
		EXPECT_EQ(Actual.AppID.ToUTF8(), Expected.AppID.ToUTF8());
		EXPECT_EQ(Actual.AppVersion.ToUTF8(), Expected.AppVersion.ToUTF8());
		EXPECT_EQ(Actual.UserID.ToUTF8(), Expected.UserID.ToUTF8());
		EXPECT_EQ(Actual.AppEnvironment.ToUTF8(), Expected.AppEnvironment.ToUTF8());
		EXPECT_EQ(Actual.UploadType.ToUTF8(), Expected.UploadType.ToUTF8());
	}

	std::unique_ptr<FSpoolFile> OpenFree(const FString& Path)
	{
		bool bBusy = false;
		FString Problem;
		std::unique_ptr<FSpoolFile> File = FSpoolFile::Open(Path, bBusy, Problem);
		EXPECT_TRUE(File) << Path.ToUTF8() << ": busy " << bBusy << ", " << Problem.ToUTF8();
		return File;
	}

	bool IsBusy(const FString& Path)
	{
		bool bBusy = false;
		FString Problem;
		return !FSpoolFile::Open(Path, bBusy, Problem) && bBusy;
	}

	size_t CountEntries(const FString& Dir)
	{
		size_t Count = 0;
		IFileManager::Get().IterateDirectory(Dir, [&Count](const TCHAR*, bool) { return ++Count > 0; });
		return Count;
	}
}

class SpoolFileTest : public ::testing::Test
{
protected:
	FHostTestClock Clock{ 1000.0, FDateTime(2021, 1, 1) };
	FTempDir Root;
	TSharedPtr<FDeliverySpool> Spool = OpenSpool(Root);

	void ExpectTwoEventsLoad(int64 Capacity, size_t TextLength = 300);
};

TEST_F(SpoolFileTest, FinishedFileReadsBackAsTheCacheSentItWithAgesAsOfTheRead)
{
	ASSERT_TRUE(Spool);
	TArray<uint8> Sent;
	FPayloadJournal::FFinished Kept;
	{
		// Room for 64 payload bytes only: the file must grow while the events come in.
		FSpoolWriter Writer(Spool, OddParams(), 64);
		Writer.Cache.SetDefaultAttributes({ FAnalyticsEventAttribute(TEXT("Mode"), TEXT("test")) });
		Writer.Add(TEXT("LevelStart"), { FAnalyticsEventAttribute(TEXT("Level"), TEXT("forest \"A\"")), FAnalyticsEventAttribute(TEXT("Hard"), true) });
		Clock.Advance(1.5);
		Writer.Add(TEXT("Zo\u00eb \u2713"), { FAnalyticsEventAttribute(TEXT("Data"), TEXT("{\"a\":[1,2]}"), EAnalyticsAttributeKind::JsonFragment) });
		Clock.Advance(61.25);
		Writer.Add(TEXT("LevelEnd"));
		Clock.Advance(0.5);
		Kept = Writer.Finish(Sent);
	}
	ASSERT_TRUE(Kept.File);
	EXPECT_TRUE(Kept.Key.IsValid());
	ExpectSameParams(Kept.Params, OddParams());
	ASSERT_EQ(Text(Sent), WithAges(Text(Sent), { "+00:01:03.250", "+00:01:01.750", "+00:00:00.500" }));
	const FString Path = Kept.File->GetPath();
	EXPECT_TRUE(IsBusy(Path)) << "the journal's record holds the file";
	Kept.File.reset();

	const FDateTime Finished = Clock.GetUtc();
	struct { double Later; std::vector<const char*> Ages; } Cases[] = {
		{ 0.0, { "+00:01:03.250", "+00:01:01.750", "+00:00:00.500" } },
		{ 3600.0, { "+01:01:03.250", "+01:01:01.750", "+01:00:00.500" } },
		{ 2 * 86400.0, { "+23:59:59.000", "+23:59:59.000", "+23:59:59.000" } }, // capped at a day
		{ -62.0, { "+00:00:01.250", "+00:00:00.000", "+00:00:00.000" } },      // the clock went back
	};
	uint32 Attempts = 0;
	for (const auto& Case : Cases)
	{
		Clock.SetUtc(Finished + FTimespan::FromSeconds(Case.Later));
		const std::unique_ptr<FSpoolFile> File = OpenFree(Path);
		ASSERT_TRUE(File);
		SpoolFormat::FParsedFile Parsed;
		FString Problem;
		ASSERT_TRUE(File->Load(FDateTime::UtcNow(), Parsed, Problem)) << Problem.ToUTF8();
		EXPECT_EQ(Text(Parsed.Payload), WithAges(Text(Sent), Case.Ages)) << Case.Later;
		EXPECT_EQ(Parsed.Key, Kept.Key);
		EXPECT_EQ(Parsed.NumEvents, 3);
		EXPECT_EQ(Parsed.Attempts, Attempts) << "each send started is counted in the file";
		ExpectSameParams(Parsed.Params, OddParams());
		File->NoteAttempt();
		++Attempts;
	}
}

TEST_F(SpoolFileTest, IdentitiesGivenAtTheFinishAreTheOnesKeptWhenTheyFit)
{
	ASSERT_TRUE(Spool);
	FDeliveryParams Made = OddParams();
	FDeliveryParams Changed = Made;
	Changed.UserID = TEXT("signed-in-later");
	FDeliveryParams TooLarge = Made;
	TooLarge.UserID = FString(std::u16string(4000, u'u'));
	struct { const FDeliveryParams* AtFinish; const FDeliveryParams* Expected; } Cases[] = {
		{ &Changed, &Changed },
		{ &TooLarge, &Made },
	};
	for (const auto& Case : Cases)
	{
		FSpoolWriter Writer(Spool, Made);
		Writer.Add(TEXT("Event"));
		Writer.Journal.SetParams(*Case.AtFinish);
		TArray<uint8> Sent;
		FPayloadJournal::FFinished Kept = Writer.Finish(Sent);
		ASSERT_TRUE(Kept.File);
		const FString Path = Kept.File->GetPath();
		Kept.File.reset();
		SpoolFormat::FParsedFile Parsed;
		FString Problem;
		ASSERT_TRUE(OpenFree(Path)->Load(Clock.GetUtc(), Parsed, Problem)) << Problem.ToUTF8();
		ExpectSameParams(Parsed.Params, *Case.Expected);
		IFileManager::Get().Delete(*Path);
	}

	// Identities that never fit make no file at all, not even a temporary one.
	FString Problem;
	EXPECT_FALSE(FSpoolFile::Create(Spool->GetDir(), TooLarge, 4096, Problem));
	EXPECT_EQ(Problem.ToUTF8(), "the identities do not fit into a spool file");
	EXPECT_EQ(CountEntries(Spool->GetDir()), 0u);
}

// A payload that is being built is recovered after a crash under the identities in its file's
// header, so they are the ones in effect at its first event however the file was come by: made
// ahead by a tick before or after they changed, or made or taken from the retired files by
// that event itself.
TEST_F(SpoolFileTest, FileBeingBuiltCarriesTheIdentitiesInEffectAtItsFirstEvent)
{
	ASSERT_TRUE(Spool);
	FDeliveryParams Changed = OddParams();
	Changed.UserID = TEXT("signed-in-later");
	Changed.SessionID = TEXT("second-session");
	enum class EFile { TickBeforeChange, TickAfterChange, MadeByEvent, RetiredByEvent };
	for (const EFile Case : { EFile::TickBeforeChange, EFile::TickAfterChange, EFile::MadeByEvent, EFile::RetiredByEvent })
	{
		FSpoolWriter Writer(Spool, OddParams(), 8192);
		if (Case == EFile::RetiredByEvent)
		{
			// Nearly full, so that its file keeps its room and may be used again.
			for (int32 Index = 0; Index < 24; ++Index)
			{
				Writer.Add(TEXT("Earlier"), { FAnalyticsEventAttribute(TEXT("Text"), FString(std::u16string(240, u'x'))) });
			}
			TArray<uint8> Sent;
			FPayloadJournal::FFinished Kept = Writer.Finish(Sent);
			ASSERT_TRUE(Kept.File && Writer.Journal.Recycle(Kept.File));
		}
		if (Case == EFile::TickBeforeChange)
		{
			Writer.Journal.PrepareSpare();
		}
		Writer.Cache.Lock();
		Writer.Journal.SetParams(Changed);
		Writer.Cache.Unlock();
		if (Case == EFile::TickAfterChange)
		{
			Writer.Journal.PrepareSpare();
		}
		EXPECT_EQ(Writer.Journal.HasSpare(), Case == EFile::TickBeforeChange || Case == EFile::TickAfterChange);
		Writer.Add(TEXT("First"));
		const TArray<FString> Files = Spool->ListFiles();
		ASSERT_EQ(Files.Num(), 1) << int(Case);
		const FBytes Bytes = ReadBytes(Files[0]);
		SpoolFormat::FParsedFile Parsed;
		FString Problem;
		ASSERT_TRUE(SpoolFormat::ParseHeader(Bytes.data(), int64(Bytes.size()), Parsed, Problem)) << Problem.ToUTF8();
		EXPECT_EQ(Parsed.State, SpoolFormat::EState::Building);
		ExpectSameParams(Parsed.Params, Changed);
		TArray<uint8> Sent;
		FPayloadJournal::FFinished Kept = Writer.Finish(Sent);
		ASSERT_TRUE(Kept.File);
		Kept.File->Remove();
	}
}

TEST_F(SpoolFileTest, BuilderKilledMidPayloadIsRecoveredAndFinishedInPlaceOnce)
{
	ASSERT_TRUE(Spool);
	const FDateTime Start = Clock.GetUtc();
	FForkedChild Builder([this](int Output) {
		FSpoolWriter Writer(Spool, OddParams(), 64);
		for (int32 Index = 0; Index < 3; ++Index)
		{
			Writer.Add(*FString::Printf(TEXT("Event%d"), Index), { FAnalyticsEventAttribute(TEXT("Index"), Index) });
			Clock.Advance(1.0);
		}
		Tell(Output, "cached");
		pause();
	});
	ASSERT_EQ(Builder.ReadLine(), "cached");
	const TArray<FString> Files = Spool->ListFiles();
	ASSERT_EQ(Files.Num(), 1);
	EXPECT_TRUE(IsBusy(Files[0])) << "the builder's lock keeps other processes out";
	Builder.Kill();
	const int Status = Builder.Wait();
	ASSERT_TRUE(WIFSIGNALED(Status) && WTERMSIG(Status) == SIGKILL) << Status;

	FGuid Key;
	for (int32 Read = 0; Read < 2; ++Read)
	{
		const std::unique_ptr<FSpoolFile> File = OpenFree(Files[0]);
		ASSERT_TRUE(File);
		SpoolFormat::FParsedFile Parsed;
		FString Problem;
		ASSERT_TRUE(File->Load(Start + FTimespan::FromSeconds(10.0), Parsed, Problem)) << Problem.ToUTF8();
		EXPECT_EQ(Parsed.State, SpoolFormat::EState::Finished);
		EXPECT_EQ(Text(Parsed.Payload),
			"{\"Events\":[{\"EventName\":\"Event0\",\"DateOffset\":\"+00:00:10.000\",\"Index\":0},"
			"{\"EventName\":\"Event1\",\"DateOffset\":\"+00:00:09.000\",\"Index\":1},"
			"{\"EventName\":\"Event2\",\"DateOffset\":\"+00:00:08.000\",\"Index\":2}]}");
		ExpectSameParams(Parsed.Params, OddParams());
		ASSERT_TRUE(Parsed.Key.IsValid());
		if (Read == 0)
		{
			Key = Parsed.Key;
		}
		EXPECT_EQ(Parsed.Key, Key) << "a second load finds the file finished under the first key";
	}
}

// Two events written into a file made with room for Capacity payload bytes, the second with a
// text of TextLength characters, finished or left as a dead builder leaves it, must load whole.
void SpoolFileTest::ExpectTwoEventsLoad(int64 Capacity, size_t TextLength)
{
	const std::string Long(TextLength, 'x');
	for (const bool bFinished : { true, false })
	{
		FString Path;
		std::optional<FSpoolWriter> Writer(std::in_place, Spool, OddParams(), Capacity);
		Writer->Add(TEXT("First"));
		Writer->Add(TEXT("Second"), { FAnalyticsEventAttribute(TEXT("Text"), FString::FromUTF8(Long.c_str())) });
		if (bFinished)
		{
			TArray<uint8> Sent;
			Path = Writer->Finish(Sent).File->GetPath();
		}
		Writer.reset();
		ASSERT_EQ(Spool->ListFiles().Num(), 1);
		Path = Spool->ListFiles()[0];
		SpoolFormat::FParsedFile Parsed;
		FString Problem;
		const std::unique_ptr<FSpoolFile> File = OpenFree(Path);
		ASSERT_TRUE(File);
		EXPECT_TRUE(File->Load(Clock.GetUtc(), Parsed, Problem)) << "room " << Capacity << ", finished " << bFinished << ": " << Problem.ToUTF8();
		EXPECT_EQ(Parsed.NumEvents, 2) << "room " << Capacity << ", finished " << bFinished;
		const nlohmann::json Loaded = Events(Parsed.Payload);
		EXPECT_TRUE(Loaded.is_array() && Loaded.size() == 2 && Loaded[1].value("Text", "") == Long)
			<< "room " << Capacity << ", text " << TextLength << ", finished " << bFinished;
		File->Remove();
	}
}

// A text past the room a file is made with makes it grow, by a little or to many times its
// size; the event written before stays as it was, and so does the one that made it grow.
TEST_F(SpoolFileTest, FileMadeWithLittleRoomGrowsForItsEvents)
{
	ASSERT_TRUE(Spool);
	const struct
	{
		int64 Capacity;
		size_t TextLength;
	} Cases[] = { { 13, 300 }, { 14, 300 }, { 200, 300 }, { 200, 6000 }, { 5000, 30000 }, { 200, 90000 } };
	for (const auto& Case : Cases)
	{
		ExpectTwoEventsLoad(Case.Capacity, Case.TextLength);
	}
}

// A payload this process put into the spool reads back by its key and checksum alone, as the
// bytes it wrote (ages still as times, for the send to stamp); a file that is not exactly that
// payload is refused, so that it goes through the full reading.
TEST_F(SpoolFileTest, KnownPayloadReadsBackWholeOnlyUnderItsKeyAndChecksum)
{
	ASSERT_TRUE(Spool);
	struct FCase { const char* Name; bool bFinished; int32 FlipAt; bool bOtherKey; bool bLoads; };
	const FCase Cases[] = {
		{ "as written", true, -1, false, true },
		{ "under another key", true, -1, true, false },
		{ "a byte of its first event changed", true, 20, false, false },
		{ "its closing bracket changed", true, -2, false, false },
		{ "left unfinished by its builder", false, -1, false, false },
	};
	for (const FCase& Case : Cases)
	{
		FString Path;
		FBytes Bytes = MakeFile(Spool, 3, Case.bFinished, &Path);
		SpoolFormat::FParsedFile Header;
		FString Problem;
		ASSERT_TRUE(SpoolFormat::ParseHeader(Bytes.data(), int64(Bytes.size()), Header, Problem)) << Case.Name;
		const uint32 Length = SpoolFormat::FinishedLength(Bytes.data());
		if (Case.FlipAt != -1)
		{
			const size_t At = SpoolFormat::HeaderBytes + (Case.FlipAt >= 0 ? size_t(Case.FlipAt) : Length + Case.FlipAt);
			Bytes[At] ^= 0x01;
			WriteBytes(Path, Bytes);
		}
		const std::unique_ptr<FSpoolFile> File = OpenFree(Path);
		ASSERT_TRUE(File) << Case.Name;
		SpoolFormat::FParsedFile Parsed;
		EXPECT_EQ(File->LoadKnown(Case.bOtherKey ? FGuid::NewGuid() : Header.Key, Parsed), Case.bLoads) << Case.Name;
		if (Case.bLoads)
		{
			const FBytes Payload(Bytes.begin() + SpoolFormat::HeaderBytes, Bytes.begin() + SpoolFormat::HeaderBytes + Length);
			EXPECT_EQ(FBytes(Parsed.Payload.GetData(), Parsed.Payload.GetData() + Parsed.Payload.Num()), Payload) << Case.Name;
			EXPECT_EQ(Parsed.NumEvents, 3) << Case.Name;
			EXPECT_EQ(Parsed.Key, Header.Key) << Case.Name;
		}
		File->Remove();
	}
}

// The file of a delivered payload that filled it is used again for a later one: from the
// moment it is taken back no listing shows it and no reader could send its events again,
// whether this process goes on (the next payload is built in it, under a new name) or dies (it
// is deleted as abandoned). That holds for a file its sender opened again from disk, too. One
// that gave its room back, or was made for payloads of another size, is not taken.
TEST_F(SpoolFileTest, FileOfADeliveredPayloadIsUsedAgainAndNeverSentAgain)
{
	ASSERT_TRUE(Spool);
	// Builds a payload of Events events in Writer and delivers it, the journal of Taker (or of
	// Writer) taking its file back: as the builder held it, or as a later sender opens it again.
	const auto Deliver = [](FSpoolWriter& Writer, int32 Events, FString& OutPath, bool bOpenedAgain = false, FSpoolWriter* Taker = nullptr) {
		for (int32 Index = 0; Index < Events; ++Index)
		{
			Writer.Add(TEXT("Delivered"), { FAnalyticsEventAttribute(TEXT("Text"), FString(std::u16string(240, u'x'))) });
		}
		TArray<uint8> Sent;
		FPayloadJournal::FFinished Kept = Writer.Finish(Sent);
		OutPath = Kept.File ? Kept.File->GetPath() : FString();
		if (bOpenedAgain && Kept.File)
		{
			Kept.File.reset();
			Kept.File = OpenFree(OutPath);
		}
		return (Taker ? Taker : &Writer)->Journal.Recycle(Kept.File) && !Kept.File;
	};

	// A process that dies with the file taken back leaves nothing to send.
	FForkedChild Child([&](int Output) {
		FSpoolWriter Writer(Spool, OddParams(), 8192);
		FString Path;
		const bool bTaken = Deliver(Writer, 24, Path);
		Tell(Output, bTaken && !IFileManager::Get().FileExists(*Path) && Spool->ListFiles().IsEmpty() ? "taken" : "kept");
		_exit(0);
	});
	EXPECT_EQ(Child.ReadLine(), "taken");
	Child.Wait();
	EXPECT_TRUE(Spool->ListFiles().IsEmpty());
	FDeliveryCounters Counters;
	Spool->EnforceBounds(FDeliverySettings(), Counters);
	EXPECT_EQ(CountEntries(Spool->GetDir()), 0u) << "the abandoned file is deleted";

	{
		FSpoolWriter Writer(Spool, OddParams(), 8192);
		FSpoolWriter Larger(Spool, OddParams(), 16384);
		FString Other;
		EXPECT_FALSE(Deliver(Writer, 24, Other, true, &Larger)) << "a file made for smaller payloads is not taken";
		EXPECT_TRUE(IFileManager::Get().FileExists(*Other));
		IFileManager::Get().Delete(*Other);
	}

	// A process that goes on builds its next payload in that file, renamed, with only its events:
	// made ready by a tick, or taken by the payload's first event when no tick came between.
	struct FCase { bool bByTick; bool bOpenedAgain; };
	for (const FCase Case : { FCase{ true, false }, FCase{ false, false }, FCase{ true, true }, FCase{ false, true } })
	{
		const bool bByTick = Case.bByTick;
		FSpoolWriter Writer(Spool, OddParams(), 8192);
		FString Small;
		EXPECT_FALSE(Deliver(Writer, 2, Small, Case.bOpenedAgain)) << "a file trimmed to its payload is not taken";
		IFileManager::Get().Delete(*Small);
		FString First;
		ASSERT_TRUE(Deliver(Writer, 24, First, Case.bOpenedAgain));
		EXPECT_TRUE(Spool->ListFiles().IsEmpty());
		if (bByTick)
		{
			Writer.Journal.PrepareSpare();
			ASSERT_TRUE(Writer.Journal.HasSpare());
			ASSERT_EQ(Spool->ListFiles().Num(), 1);
			EXPECT_TRUE(IsBusy(Spool->ListFiles()[0])) << "the spare is held";
		}
		Writer.Add(TEXT("Next"));
		EXPECT_EQ(CountEntries(Spool->GetDir()), 1u) << "no file was made for the next payload, by tick " << bByTick << ", opened again " << Case.bOpenedAgain;
		TArray<uint8> Sent;
		FPayloadJournal::FFinished Kept = Writer.Finish(Sent);
		ASSERT_TRUE(Kept.File);
		const FString Reused = Kept.File->GetPath();
		EXPECT_NE(Reused.ToUTF8(), First.ToUTF8());
		Kept.File.reset();
		const std::unique_ptr<FSpoolFile> File = OpenFree(Reused);
		ASSERT_TRUE(File);
		SpoolFormat::FParsedFile Parsed;
		FString Problem;
		ASSERT_TRUE(File->Load(Clock.GetUtc(), Parsed, Problem)) << Problem.ToUTF8();
		EXPECT_EQ(Parsed.NumEvents, 1);
		EXPECT_EQ(Text(Parsed.Payload).find("Delivered"), std::string::npos) << Text(Parsed.Payload);
		ExpectSameParams(Parsed.Params, OddParams());
		File->Remove();
	}
}

// A payload finished early (a timed flush) gives the room made for it back, so the spool's
// bound counts what it holds; one finished close to its room keeps the rest, and the room past
// its payload changes nothing that a reader sees.
TEST_F(SpoolFileTest, FinishedFileGivesBackItsRoomUnlessItIsNearlyFull)
{
	ASSERT_TRUE(Spool);
	constexpr int64 Capacity = 8192;
	struct FCase { int32 Events; bool bGivesBack; };
	for (const FCase Case : { FCase{ 1, true }, FCase{ 12, true }, FCase{ 24, false } })
	{
		TArray<uint8> Sent;
		FString Path;
		{
			FSpoolWriter Writer(Spool, OddParams(), Capacity);
			for (int32 Index = 0; Index < Case.Events; ++Index)
			{
				Writer.Add(TEXT("Filler"), { FAnalyticsEventAttribute(TEXT("Text"), FString(std::u16string(240, u'x'))) });
			}
			Path = Writer.Finish(Sent).File->GetPath();
		}
		struct stat Status{};
		ASSERT_EQ(stat(Path.ToUTF8().c_str(), &Status), 0);
		const int64 Used = SpoolFormat::HeaderBytes + Sent.Num();
		ASSERT_LE(Used, SpoolFormat::HeaderBytes + Capacity) << Case.Events << " events";
		if (Case.bGivesBack)
		{
			EXPECT_EQ(int64(Status.st_size), Used) << Case.Events << " events";
		}
		else
		{
			EXPECT_EQ(int64(Status.st_size), SpoolFormat::HeaderBytes + Capacity) << Case.Events << " events";
		}
		SpoolFormat::FParsedFile Parsed;
		FString Problem;
		const std::unique_ptr<FSpoolFile> File = OpenFree(Path);
		ASSERT_TRUE(File);
		ASSERT_TRUE(File->Load(Clock.GetUtc(), Parsed, Problem)) << Problem.ToUTF8();
		EXPECT_EQ(Parsed.NumEvents, Case.Events);
		EXPECT_EQ(Parsed.Payload.Num(), Sent.Num());
		File->Remove();
	}
}

// A file asked for less room than the empty payload takes (none, or a few bytes) is made with
// room to spare: the empty payload must lie within the mapping and the file, or it would fault,
// or be zeroed when the file grows for its first event and make every load refuse it.
TEST_F(SpoolFileTest, FileMadeWithLessRoomThanTheEmptyPayloadStillHoldsItsEvents)
{
	ASSERT_TRUE(Spool);
	FForkedChild Child([this](int Output) {
		FString Problem;
		const std::unique_ptr<FSpoolFile> File = FSpoolFile::Create(Spool->GetDir(), OddParams(), 0, Problem);
		Tell(Output, File ? "made" : "refused");
	});
	const std::string Line = Child.ReadLine();
	const int Status = Child.Wait();
	EXPECT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0) << "wait status " << Status;
	EXPECT_TRUE(Line == "made" || Line == "refused") << Line;
	for (const FString& Path : Spool->ListFiles())
	{
		IFileManager::Get().Delete(*Path);
	}
	for (const int64 Capacity : { 1, 10 })
	{
		ExpectTwoEventsLoad(Capacity);
	}
}

TEST_F(SpoolFileTest, HolderKeepsEveryOtherOpenOutUntilItCloses)
{
	ASSERT_TRUE(Spool);
	FString Problem;
	std::unique_ptr<FSpoolFile> Creator = FSpoolFile::Create(Spool->GetDir(), OddParams(), 4096, Problem);
	ASSERT_TRUE(Creator) << Problem.ToUTF8();
	const FString Path = Creator->GetPath();
	// The lock belongs to the open file, not to the process: a second open here is kept out.
	EXPECT_TRUE(IsBusy(Path));
	Creator.reset();
	std::unique_ptr<FSpoolFile> First = OpenFree(Path);
	ASSERT_TRUE(First);
	EXPECT_TRUE(IsBusy(Path));
	First.reset();
	std::unique_ptr<FSpoolFile> Second = OpenFree(Path);
	ASSERT_TRUE(Second);
	Second->Remove();
	EXPECT_EQ(CountEntries(Spool->GetDir()), 0u);
	// A file gone meanwhile reads as taken by someone else.
	EXPECT_TRUE(IsBusy(Path));
}

TEST_F(SpoolFileTest, RefusesWhatIsNotAPrivateRegularFileOfThisUserWithoutFollowingOrBlocking)
{
	ASSERT_TRUE(Spool);
	FString Good;
	const FBytes Bytes = MakeFile(Spool, 2, true, &Good);
	const std::string Dir = Root.Native();
	struct { const char* Name; std::function<bool(const std::string&)> Make; } Cases[] = {
		{ "symlink", [&](const std::string& P) { return symlink(Good.ToUTF8().c_str(), P.c_str()) == 0; } },
		{ "fifo", [](const std::string& P) { return mkfifo(P.c_str(), 0600) == 0; } },
		{ "directory", [](const std::string& P) { return mkdir(P.c_str(), 0700) == 0; } },
		{ "mode0644", [&](const std::string& P) { WriteBytes(FString::FromUTF8(P.c_str()), Bytes, 0644); return true; } },
		{ "mode0620", [&](const std::string& P) { WriteBytes(FString::FromUTF8(P.c_str()), Bytes, 0620); return true; } },
		{ "other-user", [&](const std::string& P) {
			 WriteBytes(FString::FromUTF8(P.c_str()), Bytes, 0600);
			 return geteuid() != 0 || chown(P.c_str(), 65534, 65534) == 0;
		 } },
		{ "/dev/null", nullptr },
	};
	for (const auto& Case : Cases)
	{
		const std::string Path = Case.Make ? Dir + "/" + Case.Name : Case.Name;
		if (Case.Make)
		{
			ASSERT_TRUE(Case.Make(Path)) << Case.Name << ": " << std::strerror(errno);
		}
		if (std::string(Case.Name) == "other-user" && geteuid() != 0)
		{
			continue;
		}
		bool bBusy = true;
		FString Problem;
		EXPECT_FALSE(FSpoolFile::Open(FString::FromUTF8(Path.c_str()), bBusy, Problem)) << Case.Name;
		EXPECT_FALSE(bBusy) << Case.Name;
		EXPECT_FALSE(Problem.IsEmpty()) << Case.Name;
	}
	EXPECT_EQ(ReadBytes(Good), Bytes) << "the symlink's target is untouched";
	struct stat Status{};
	ASSERT_EQ(lstat((Dir + "/fifo").c_str(), &Status), 0);
	EXPECT_TRUE(S_ISFIFO(Status.st_mode));
}

TEST_F(SpoolFileTest, FilesOfImpossibleSizeAreRefusedUnread)
{
	const int64 Sizes[] = { 0, SpoolFormat::HeaderBytes - 1, SpoolFormat::HeaderBytes + SpoolFormat::MaxPayloadBytes + 1, 1ll << 40 };
	for (const int64 Size : Sizes)
	{
		const FString Path = Root.File(TEXT("sized.vqspool"));
		const int Fd = open(Path.ToUTF8().c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
		ASSERT_GE(Fd, 0);
		ASSERT_EQ(ftruncate(Fd, off_t(Size)), 0) << Size;
		close(Fd);
		const std::unique_ptr<FSpoolFile> File = OpenFree(Path);
		ASSERT_TRUE(File);
		EXPECT_EQ(File->GetBytes(), Size);
		SpoolFormat::FParsedFile Parsed;
		FString Problem;
		EXPECT_FALSE(File->Load(Clock.GetUtc(), Parsed, Problem)) << Size;
		EXPECT_EQ(Problem.ToUTF8(), "its size is out of bounds") << Size;
	}
}

TEST_F(SpoolFileTest, FileSizeLimitIsNeverPassed)
{
	ASSERT_TRUE(Spool);
	// In a child, whose limit goes with it. SIGXFSZ keeps its default action there: a write or
	// allocation past the limit would kill the child, and the status would show it.
	FForkedChild Child([this](int Output) {
		// Log lines go nowhere: the limit holds for every file the child writes, and an inherited
		// output that is a file already past it (a test log) would raise SIGXFSZ for any line.
		const int Null = open("/dev/null", O_WRONLY | O_CLOEXEC);
		dup2(Null, STDOUT_FILENO);
		dup2(Null, STDERR_FILENO);
		constexpr rlim_t Limit = 64 * 1024;
		rlimit Current{};
		getrlimit(RLIMIT_FSIZE, &Current);
		Current.rlim_cur = Limit;
		if (setrlimit(RLIMIT_FSIZE, &Current) != 0)
		{
			Tell(Output, "setrlimit failed");
			return;
		}
		const int Fd = open(Root.Native(TEXT("reserved")).c_str(), O_RDWR | O_CREAT, 0600);
		FString Problem;
		Tell(Output, ReserveFileBytes(Fd, Limit, Problem) ? "at the limit: room" : "at the limit: " + Problem.ToUTF8());
		Tell(Output, ReserveFileBytes(Fd, Limit + 1, Problem) ? "past the limit: room" : "past the limit: " + Problem.ToUTF8());
		Problem.Empty();
		Tell(Output, FSpoolFile::Create(Spool->GetDir(), OddParams(), 1 << 20, Problem) ? "create: made" : "create: " + Problem.ToUTF8());
		Tell(Output, "files after create: " + std::to_string(CountEntries(Spool->GetDir())));

		// A payload that outgrows what the file may hold goes on in memory; its file goes.
		FSpoolWriter Writer(Spool, OddParams(), 4096);
		for (int32 Index = 0; Index < 800; ++Index)
		{
			Writer.Add(TEXT("Event"), { FAnalyticsEventAttribute(TEXT("Text"), FString(std::u16string(60, u't'))) });
		}
		Tell(Output, "spool errors: " + std::to_string(Writer.Counters.SpoolErrors.load()) + ", files: " + std::to_string(Spool->ListFiles().Num()));
		TArray<uint8> Sent;
		const FPayloadJournal::FFinished Kept = Writer.Finish(Sent);
		Tell(Output, "events in memory: " + std::to_string(Events(Sent).size()) + ", kept file: " + std::to_string(Kept.File != nullptr));
		Writer.Add(TEXT("NextPayload"));
		Tell(Output, "files for the next payload: " + std::to_string(Spool->ListFiles().Num()));
	});
	const char* Expected[] = {
		"at the limit: room",
		"past the limit: the file-size limit of the process is too small",
		"create: the file-size limit of the process is too small",
		"files after create: 0",
		"spool errors: 1, files: 0",
		"events in memory: 800, kept file: 0",
		"files for the next payload: 1",
	};
	for (const char* Line : Expected)
	{
		EXPECT_EQ(Child.ReadLine(), Line);
	}
	const int Status = Child.Wait();
	EXPECT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0) << "wait status " << Status << (WIFSIGNALED(Status) && WTERMSIG(Status) == SIGXFSZ ? " (SIGXFSZ)" : "");
}
