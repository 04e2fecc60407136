// The store's promise to crashed writers, shown with a real writer process killed by SIGKILL.
#include "ChildProcess.h"
#include "PropertyStoreChildProtocol.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
	const TCHAR* Child = TEXT("PropertyStoreWriterChild");

	// The store must hold exactly batch Batch (and every OnlyInBatch key written up to it).
	void ExpectBatch(const FString& Path, int32 Batch)
	{
		FAnalyticsPropertyStore Store;
		ASSERT_TRUE(Store.Load(Path));
		int32 Code = -1;
		uint32 Stored = 0;
		FString Name;
		bool bFlag = false;
		EXPECT_EQ(Store.Get(TEXT("ShutdownTypeCode"), Code), FAnalyticsPropertyStore::Success);
		EXPECT_EQ(Code, Batch);
		EXPECT_EQ(Store.Get(TEXT("Batch"), Stored), FAnalyticsPropertyStore::Success);
		EXPECT_EQ(Stored, uint32(Batch));
		EXPECT_EQ(Store.Get(TEXT("Name"), Name), FAnalyticsPropertyStore::Success);
		EXPECT_EQ(Name.ToUTF8(), PropertyStoreChild::TextFor(uint32(Batch * 40)).ToUTF8());
		EXPECT_EQ(Store.Get(TEXT("IsUserLoggingOut"), bFlag), FAnalyticsPropertyStore::Success);
		EXPECT_EQ(bFlag, Batch % 2 == 0);
		for (int32 Earlier = 1; Earlier <= Batch; ++Earlier)
		{
			double Value = 0.0;
			EXPECT_EQ(Store.Get(FString::Printf(TEXT("OnlyInBatch%d"), Earlier), Value), FAnalyticsPropertyStore::Success);
			EXPECT_EQ(Value, Earlier + 0.5);
		}
		EXPECT_EQ(Store.Num(), 4 + Batch);
	}

	// Every key holds iteration N or N-1, in the order the writer wrote them: counters 0..K-1 at
	// N, the rest at N-1, and the text no newer than the last counter.
	void ExpectConsistentIteration(const FAnalyticsPropertyStore& Store, uint32 LastReported)
	{
		uint32 Counters[PropertyStoreChild::CounterCount] = {};
		for (int32 Index = 0; Index < PropertyStoreChild::CounterCount; ++Index)
		{
			ASSERT_EQ(Store.Get(FString::Printf(TEXT("Counter%d"), Index), Counters[Index]), FAnalyticsPropertyStore::Success) << Index;
		}
		const uint32 N = Counters[0];
		ASSERT_GE(N, LastReported);
		for (int32 Index = 1; Index < PropertyStoreChild::CounterCount; ++Index)
		{
			EXPECT_TRUE(Counters[Index] == N || Counters[Index] + 1 == N) << Index << ": " << Counters[Index] << " after " << N;
			EXPECT_LE(Counters[Index], Counters[Index - 1]) << Index;
		}
		const uint32 Last = Counters[PropertyStoreChild::CounterCount - 1];
		FString Text;
		ASSERT_EQ(Store.Get(TEXT("Text"), Text), FAnalyticsPropertyStore::Success);
		const bool bTextIsLast = Text.Equals(PropertyStoreChild::TextFor(Last), ESearchCase::CaseSensitive);
		const bool bTextIsPrevious = Text.Equals(PropertyStoreChild::TextFor(Last - 1), ESearchCase::CaseSensitive);
		EXPECT_TRUE(bTextIsLast || (bTextIsPrevious && Last == N)) << Text.ToUTF8() << " with counters at " << Last;
		bool bFlag = false;
		EXPECT_EQ(Store.Get(TEXT("Flag"), bFlag), FAnalyticsPropertyStore::Success);
	}
}

TEST(PropertyStoreCrashTest, WriterKilledBeforeFlushLeavesItsValues)
{
	FTempDir Dir;
	const FString Path = Dir.File(TEXT("Group_1_1_0_Game"));
	FChildProcess Writer(Child, { TEXT("kill-before-flush"), Path });
	ASSERT_TRUE(Writer.IsStarted());
	ASSERT_EQ(Writer.Wait(), -SIGKILL);
	ExpectBatch(Path, 1);
}

TEST(PropertyStoreCrashTest, WriterKilledAfterFlushLeavesItsLaterValuesToo)
{
	FTempDir Dir;
	const FString Path = Dir.File(TEXT("Group_1_1_0_Game"));
	FChildProcess Writer(Child, { TEXT("kill-after-flush"), Path });
	ASSERT_TRUE(Writer.IsStarted());
	ASSERT_EQ(Writer.Wait(), -SIGKILL);
	ExpectBatch(Path, 2);
}

TEST(PropertyStoreCrashTest, WriterKilledAtAnyMomentLeavesEachKeyWholeAndInOrder)
{
	FTempDir Dir;
	for (int32 Round = 1; Round <= 12; ++Round)
	{
		const FString Path = Dir.File(FString::Printf(TEXT("Group_1_1_%d_Game"), Round));
		FChildProcess Writer(Child, { TEXT("loop"), Path });
		ASSERT_TRUE(Writer.IsStarted());
		// Kill at a point that moves from round to round: after a growing number of reports.
		FString Line;
		uint32 Reported = 0;
		for (int32 Report = 0; Report < Round * 3; ++Report)
		{
			ASSERT_TRUE(Writer.ReadLine(Line)) << "round " << Round;
			Reported = uint32(std::stoul(Line.ToUTF8()));
		}
		ASSERT_TRUE(Writer.Kill(SIGKILL));
		ASSERT_EQ(Writer.Wait(), -SIGKILL);

		FAnalyticsPropertyStore Store;
		ASSERT_TRUE(Store.Load(Path)) << "round " << Round;
		ExpectConsistentIteration(Store, Reported);
		EXPECT_EQ(Store.Num(), PropertyStoreChild::CounterCount + 2);
	}
}

TEST(PropertyStoreCrashTest, SecondProcessReloadsAndChangesTheStore)
{
	FTempDir Dir;
	const FString Path = Dir.File(TEXT("8E1D46DBC38F4A789939D781E1B91520"));
	FAnalyticsPropertyStore Store;
	ASSERT_TRUE(Store.Create(Path, 1024));
	ASSERT_EQ(Store.Set(TEXT("Owner"), uint32(4242)), FAnalyticsPropertyStore::Success);
	ASSERT_EQ(Store.Set(TEXT("Game"), TEXT("kept")), FAnalyticsPropertyStore::Success);
	ASSERT_EQ(Store.Flush(false, FTimespan::MaxValue()), FAnalyticsPropertyStore::Success);

	// A condition that does not hold leaves the file as it was.
	FChildProcess Refused(Child, { TEXT("modify"), Path, TEXT("1") });
	ASSERT_EQ(Refused.Wait(), 1);
	uint32 Owner = 0;
	ASSERT_EQ(Store.Get(TEXT("Owner"), Owner), FAnalyticsPropertyStore::Success);
	EXPECT_EQ(Owner, 4242u);

	FChildProcess Taker(Child, { TEXT("modify"), Path, TEXT("4242") });
	const uint32 TakerPid = uint32(Taker.GetPid());
	ASSERT_EQ(Taker.Wait(), 0);

	// The store still bound in this process sees the other process's in-place change and new key,
	// and writes after them without losing either.
	ASSERT_EQ(Store.Get(TEXT("Owner"), Owner), FAnalyticsPropertyStore::Success);
	EXPECT_EQ(Owner, TakerPid);
	EXPECT_TRUE(Store.Contains(TEXT("Internal.WasProcessed")));
	ASSERT_EQ(Store.Set(TEXT("After"), int64(-7)), FAnalyticsPropertyStore::Success);

	FAnalyticsPropertyStore Reloaded;
	ASSERT_TRUE(Reloaded.Load(Path));
	bool bProcessed = false;
	int64 After = 0;
	FString Game;
	EXPECT_EQ(Reloaded.Get(TEXT("Internal.WasProcessed"), bProcessed), FAnalyticsPropertyStore::Success);
	EXPECT_TRUE(bProcessed);
	EXPECT_EQ(Reloaded.Get(TEXT("After"), After), FAnalyticsPropertyStore::Success);
	EXPECT_EQ(After, -7);
	EXPECT_EQ(Reloaded.Get(TEXT("Game"), Game), FAnalyticsPropertyStore::Success);
	EXPECT_EQ(Game.ToUTF8(), "kept");
	EXPECT_EQ(Reloaded.Get(TEXT("Owner"), Owner), FAnalyticsPropertyStore::Success);
	EXPECT_EQ(Owner, TakerPid);
}

TEST(PropertyStoreCrashTest, GrowthPastTheFileSizeLimitIsAnErrorNotASignal)
{
	// Limits at, between and below the sizes a growing store doubles through (256, 4096, 8192...).
	struct { const TCHAR* Limit; uint32 MaxBytes; } Cases[] = {
		{ TEXT("8192"), 8192 },
		{ TEXT("12000"), 8192 },
		{ TEXT("4096"), 4096 },
	};
	FTempDir Dir;
	for (const auto& Case : Cases)
	{
		SCOPED_TRACE(FString(Case.Limit).ToUTF8());
		const FString Path = Dir.File(FString(TEXT("Group_1_1_0_Limit")) + Case.Limit);
		FChildProcess Writer(Child, { TEXT("grow-past-limit"), Path, Case.Limit });
		FString Failed;
		FString Reread;
		ASSERT_TRUE(Writer.ReadLine(Failed));
		ASSERT_TRUE(Writer.ReadLine(Reread));
		ASSERT_EQ(Writer.Wait(), 0) << "the writer died (" << -SIGXFSZ << " is SIGXFSZ)";
		EXPECT_TRUE(Failed.StartsWith(FString::Printf(TEXT("failed=%d "), int(FAnalyticsPropertyStore::IoError)))) << Failed.ToUTF8();
		EXPECT_EQ(Reread, TEXT("reread=0 flush=0"));

		// The file kept its last size within the limit and holds every key that was stored.
		const int32 Stored = std::stoi(Failed.ToUTF8().substr(Failed.ToUTF8().find("at=") + 3));
		EXPECT_GT(Stored, 0);
		struct stat Info;
		ASSERT_EQ(stat(Path.ToUTF8().c_str(), &Info), 0);
		EXPECT_EQ(uint32(Info.st_size), Case.MaxBytes);
		FAnalyticsPropertyStore Store;
		ASSERT_TRUE(Store.Load(Path));
		EXPECT_EQ(Store.Num(), Stored);
		EXPECT_FALSE(Store.Contains(PropertyStoreChild::GrowthKey(Stored)));
	}
}
