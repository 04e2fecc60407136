/*
 * Tests FAnalyticsPropertyStore through its public calls: typed Set and Get, conditional Set,
 * Create, Load, Flush and VisitAll. Each test makes its own FTempDir, so no store file is shared
 * between tests. To show what really reached the file, several tests load the same path into a
 * second object and check that one instead of the writer. Where the visited names, values and
 * order matter, Visit turns the VisitAll callbacks into a list that can be compared by index. An
 * object must be bound by a successful Create or Load before its values can be used; until then
 * calls return NotBound.
 */
#include "HostAnalytics.h"
#include "LogCapture.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace
{
	using EStatus = FAnalyticsPropertyStore::EStatus;
	constexpr EStatus Success = FAnalyticsPropertyStore::Success;

	// Holds its own UTF-8 copies of the name and value, so entries stay usable after the visited
	// attribute is gone and compare directly with string literals.
	struct FVisited
	{
		std::string Name;
		std::string Value;
		EAnalyticsAttributeKind Kind;
	};

	// Collects the attributes in the order in which VisitAll hands them over. Callers compare by
	// index, so this must not sort or merge entries.
	std::vector<FVisited> Visit(const FAnalyticsPropertyStore& Store)
	{
		std::vector<FVisited> Result;
		Store.VisitAll([&Result](FAnalyticsEventAttribute&& Attribute) {
			Result.push_back({ Attribute.GetName().ToUTF8(), Attribute.GetValue().ToUTF8(), Attribute.GetKind() });
		});
		return Result;
	}
}

TEST(AnalyticsPropertyStoreTest, EveryTypeSurvivesReloadWithItsAttributeKind)
{
	FTempDir Dir;
	const FString Path = Dir.File(TEXT("store"));
	{
		// The writer lives only in this block. It is destroyed before the Load below, so the
		// values checked come from the file and not from its memory.
		FAnalyticsPropertyStore Store;
		ASSERT_TRUE(Store.Create(Path, 1024));
		EXPECT_EQ(Store.Set(TEXT("I32"), int32(-5)), Success);
		EXPECT_EQ(Store.Set(TEXT("U32"), uint32(4000000000u)), Success);
		// The two 64-bit extremes catch a detour through a narrower or floating type: a double
		// cannot hold 18446744073709551615 exactly, and int64 cannot hold it at all.
		EXPECT_EQ(Store.Set(TEXT("I64"), std::numeric_limits<int64>::min()), Success);
		EXPECT_EQ(Store.Set(TEXT("U64"), std::numeric_limits<uint64>::max()), Success);
		EXPECT_EQ(Store.Set(TEXT("F"), 1.5f), Success);
		// JSON has no NaN, so the visited fragment is expected to be null while the Set itself
		// still succeeds.
		EXPECT_EQ(Store.Set(TEXT("D"), std::numeric_limits<double>::quiet_NaN()), Success);
		EXPECT_EQ(Store.Set(TEXT("B"), true), Success);
		EXPECT_EQ(Store.Set(TEXT("S"), TEXT("h\u00e9llo \"x\"")), Success);
		EXPECT_EQ(Store.Set(TEXT("Empty"), FString(), 0), Success);
		EXPECT_EQ(Store.Set(TEXT("When"), FDateTime(2021, 1, 2, 3, 4, 5, 6)), Success);
		EXPECT_EQ(Store.Flush(false, FTimespan::MaxValue()), Success);
	}
	FAnalyticsPropertyStore Store;
	ASSERT_TRUE(Store.Load(Path));
	using K = EAnalyticsAttributeKind;
	// Same order as the Set calls above. Numbers and booleans come out as JSON fragments, text and
	// dates as strings. The quotes in "S" are expected without escapes, and its accented letter
	// becomes the two UTF-8 bytes C3 A9. The last date argument, 6, is milliseconds and gives
	// ".006Z".
	const std::vector<FVisited> Expected = {
		{ "I32", "-5", K::JsonFragment },
		{ "U32", "4000000000", K::JsonFragment },
		{ "I64", "-9223372036854775808", K::JsonFragment },
		{ "U64", "18446744073709551615", K::JsonFragment },
		{ "F", "1.5", K::JsonFragment },
		{ "D", "null", K::JsonFragment },
		{ "B", "true", K::JsonFragment },
		{ "S", "h\xc3\xa9llo \"x\"", K::String },
		{ "Empty", "", K::String },
		{ "When", "2021-01-02T03:04:05.006Z", K::String },
	};
	const std::vector<FVisited> Actual = Visit(Store);
	// Must stop the test on a mismatch, because the loop indexes Actual by the size of Expected.
	ASSERT_EQ(Actual.size(), Expected.size());
	for (size_t Index = 0; Index < Expected.size(); ++Index)
	{
		EXPECT_EQ(Actual[Index].Name, Expected[Index].Name);
		EXPECT_EQ(Actual[Index].Value, Expected[Index].Value) << Expected[Index].Name;
		EXPECT_EQ(Actual[Index].Kind, Expected[Index].Kind) << Expected[Index].Name;
	}
	// The visit renders the date as text, but Get still returns it as an FDateTime equal to the
	// one stored, milliseconds included.
	FDateTime When;
	EXPECT_EQ(Store.Get(TEXT("When"), When), Success);
	EXPECT_EQ(When, FDateTime(2021, 1, 2, 3, 4, 5, 6));
}

// Reads each stored type back as six output types. A read succeeds when the stored value fits the
// requested type within the same family, whatever width it was stored with.
TEST(AnalyticsPropertyStoreTest, GetConvertsOnlyWhatFits)
{
	FTempDir Dir;
	FAnalyticsPropertyStore Store;
	int32 Unbound = 0;
	EXPECT_EQ(Store.Get(TEXT("Any"), Unbound), FAnalyticsPropertyStore::NotBound);
	EXPECT_EQ(Store.Set(TEXT("Any"), 1), FAnalyticsPropertyStore::NotBound);
	ASSERT_TRUE(Store.Create(Dir.File(TEXT("store")), 0));
	// These results are not checked here; a Set that failed would show up as NotFound in the table
	// below.
	Store.Set(TEXT("Minus"), int32(-1));
	Store.Set(TEXT("Big"), uint32(3000000000u));
	Store.Set(TEXT("Small64"), int64(7));
	Store.Set(TEXT("Float"), 0.25f);
	Store.Set(TEXT("Double"), 0.25);
	Store.Set(TEXT("Bool"), false);
	Store.Set(TEXT("Text"), TEXT("3"));

	// Integers convert by value: -1 fits int32 and int64 but not uint32, and 3000000000 is above
	// the int32 maximum of 2147483647. Integers do not become floating point. A float widens to
	// double, but a double does not narrow, even though 0.25 would be exact. The text "3" is not
	// parsed as a number.
	struct { const TCHAR* Key; EStatus I32; EStatus U32; EStatus I64; EStatus F; EStatus D; EStatus Text; } Cases[] = {
		{ TEXT("Minus"), Success, FAnalyticsPropertyStore::TypeMismatch, Success, FAnalyticsPropertyStore::TypeMismatch, FAnalyticsPropertyStore::TypeMismatch, FAnalyticsPropertyStore::TypeMismatch },
		{ TEXT("Big"), FAnalyticsPropertyStore::TypeMismatch, Success, Success, FAnalyticsPropertyStore::TypeMismatch, FAnalyticsPropertyStore::TypeMismatch, FAnalyticsPropertyStore::TypeMismatch },
		{ TEXT("Small64"), Success, Success, Success, FAnalyticsPropertyStore::TypeMismatch, FAnalyticsPropertyStore::TypeMismatch, FAnalyticsPropertyStore::TypeMismatch },
		{ TEXT("Float"), FAnalyticsPropertyStore::TypeMismatch, FAnalyticsPropertyStore::TypeMismatch, FAnalyticsPropertyStore::TypeMismatch, Success, Success, FAnalyticsPropertyStore::TypeMismatch },
		{ TEXT("Double"), FAnalyticsPropertyStore::TypeMismatch, FAnalyticsPropertyStore::TypeMismatch, FAnalyticsPropertyStore::TypeMismatch, FAnalyticsPropertyStore::TypeMismatch, Success, FAnalyticsPropertyStore::TypeMismatch },
		{ TEXT("Bool"), FAnalyticsPropertyStore::TypeMismatch, FAnalyticsPropertyStore::TypeMismatch, FAnalyticsPropertyStore::TypeMismatch, FAnalyticsPropertyStore::TypeMismatch, FAnalyticsPropertyStore::TypeMismatch, FAnalyticsPropertyStore::TypeMismatch },
		{ TEXT("Text"), FAnalyticsPropertyStore::TypeMismatch, FAnalyticsPropertyStore::TypeMismatch, FAnalyticsPropertyStore::TypeMismatch, FAnalyticsPropertyStore::TypeMismatch, FAnalyticsPropertyStore::TypeMismatch, Success },
		{ TEXT("Missing"), FAnalyticsPropertyStore::NotFound, FAnalyticsPropertyStore::NotFound, FAnalyticsPropertyStore::NotFound, FAnalyticsPropertyStore::NotFound, FAnalyticsPropertyStore::NotFound, FAnalyticsPropertyStore::NotFound },
	};
	for (const auto& Case : Cases)
	{
		const std::string Key = FString(Case.Key).ToUTF8();
		// 99 matches none of the stored values, so a failed Get that still wrote its output would
		// be noticed.
		int32 I32 = 99;
		uint32 U32 = 99;
		int64 I64 = 99;
		float F = 99.0f;
		double D = 99.0;
		FString Text;
		EXPECT_EQ(Store.Get(Case.Key, I32), Case.I32) << Key;
		EXPECT_EQ(Store.Get(Case.Key, U32), Case.U32) << Key;
		EXPECT_EQ(Store.Get(Case.Key, I64), Case.I64) << Key;
		EXPECT_EQ(Store.Get(Case.Key, F), Case.F) << Key;
		EXPECT_EQ(Store.Get(Case.Key, D), Case.D) << Key;
		EXPECT_EQ(Store.Get(Case.Key, Text), Case.Text) << Key;
		if (Case.I32 != Success)
		{
			EXPECT_EQ(I32, 99) << "a failed Get leaves its output alone: " << Key;
		}
	}
	int32 Minus = 0;
	Store.Get(TEXT("minus"), Minus);
	EXPECT_EQ(Minus, -1) << "keys ignore case";
}

TEST(AnalyticsPropertyStoreTest, ConditionalSet)
{
	FTempDir Dir;
	FAnalyticsPropertyStore Store;
	ASSERT_TRUE(Store.Create(Dir.File(TEXT("owner")), 1024));

	bool bSawNull = false;
	// The condition runs inside Set, which is why bSawNull can be captured by reference and read
	// right after the call.
	EXPECT_EQ(Store.Set(TEXT("Game"), 10u, [&](const uint32* Current, const uint32& New) { bSawNull = Current == nullptr; return New == 10u; }), Success);
	EXPECT_TRUE(bSawNull) << "a missing key gives a null pointer";

	uint32 Seen = 0;
	// Declined is a status of its own, so a caller can tell a refusal by its own condition from a
	// failed write.
	EXPECT_EQ(Store.Set(TEXT("Game"), 20u, [&](const uint32* Current, const uint32&) { Seen = Current ? *Current : 0; return false; }),
		FAnalyticsPropertyStore::Declined);
	EXPECT_EQ(Seen, 10u) << "the condition sees the current value";
	uint32 Value = 0;
	EXPECT_EQ(Store.Get(TEXT("Game"), Value), Success);
	EXPECT_EQ(Value, 10u) << "a refusal keeps the old value";

	// Works as compare-and-swap: the stored 10 matches, so 0 replaces it. The Get that follows
	// must succeed, since a stored zero is a value and not a missing key.
	EXPECT_EQ(Store.Set(TEXT("Game"), 0u, [](const uint32* Current, const uint32&) { return Current && *Current == 10u; }), Success);
	EXPECT_EQ(Store.Get(TEXT("Game"), Value), Success);
	EXPECT_EQ(Value, 0u);
	EXPECT_EQ(Store.Set(TEXT("Game"), 5u, FAnalyticsPropertyStore::FCondition()), Success) << "no condition always passes";

	bool bCalled = false;
	Store.Set(TEXT("Text"), TEXT("x"));
	// The key holds text, so there is no uint32 to show the condition. The type check comes first
	// and the condition is never called.
	EXPECT_EQ(Store.Set(TEXT("Text"), 1u, [&](const uint32*, const uint32&) { bCalled = true; return true; }), FAnalyticsPropertyStore::TypeMismatch);
	EXPECT_FALSE(bCalled);
}

TEST(AnalyticsPropertyStoreTest, KeysAreFreeTextButOnlyAttributeNamesAreVisited)
{
	// The orphan-owner file keys by process name, which may be empty.
	FTempDir Dir;
	FAnalyticsPropertyStore Store;
	ASSERT_TRUE(Store.Create(Dir.File(TEXT("store")), 0));
	// One character over the limit: the table expects 1024 characters to be accepted and 1025 to
	// give InvalidKey.
	const FString LongKey = FString(std::u16string(1025, u'k'));
	struct { FString Key; EStatus Expected; } Cases[] = {
		{ FString(), Success },
		{ FString(TEXT("EventName")), Success },
		{ FString(TEXT("dateoffset")), Success },
		{ LongKey.Left(1024), Success },
		{ LongKey, FAnalyticsPropertyStore::InvalidKey },
	};
	for (const auto& Case : Cases)
	{
		EXPECT_EQ(Store.Set(Case.Key, 1u), Case.Expected) << Case.Key.Len();
	}
	uint32 Owner = 0;
	EXPECT_EQ(Store.Get(FString(), Owner), Success);
	EXPECT_EQ(Owner, 1u);
	// Five keys were tried and the overlong one was refused, which leaves four.
	EXPECT_EQ(Store.Num(), 4);

	// Must exist before Visit runs, because it counts the messages logged during that visit.
	FLogCapture Log;
	const std::vector<FVisited> Visited = Visit(Store);
	// Of the four stored keys, the empty one, "EventName" and "dateoffset" are skipped with one
	// message each, leaving the key of 1024 characters.
	ASSERT_EQ(Visited.size(), 1u);
	EXPECT_EQ(Visited[0].Name.size(), 1024u);
	EXPECT_EQ(Log.Count(TEXT("cannot name an attribute and is not visited.")), 3) << Log.Dump();

	// 1048577 characters, one more than the 1048576 that StopsAtTheFileSizeLimitKeepingWhatItHas
	// stores successfully. The refused Set must not leave the key behind.
	const FString Huge = FString(std::u16string((1u << 20) + 1, u'v'));
	EXPECT_EQ(Store.Set(TEXT("Huge"), Huge, 0), FAnalyticsPropertyStore::TooLarge);
	EXPECT_FALSE(Store.Contains(TEXT("Huge")));
}

TEST(AnalyticsPropertyStoreTest, FirstSpellingAndOrderAreKept)
{
	FTempDir Dir;
	FAnalyticsPropertyStore Store;
	ASSERT_TRUE(Store.Create(Dir.File(TEXT("store")), 256));
	Store.Set(TEXT("Level"), 1);
	Store.Set(TEXT("Name"), TEXT("a"));
	Store.Set(TEXT("LEVEL"), 2);
	Store.Set(TEXT("name"), FString(std::u16string(500, u'b')), 0); // moves to a bigger record
	const std::vector<FVisited> Visited = Visit(Store);
	// Four Set calls on two keys that differ only in case give two entries. Each keeps its first
	// spelling and its place, even after its value has moved to another record.
	ASSERT_EQ(Visited.size(), 2u);
	EXPECT_EQ(Visited[0].Name, "Level");
	EXPECT_EQ(Visited[0].Value, "2");
	EXPECT_EQ(Visited[1].Name, "Name");
	EXPECT_EQ(Visited[1].Value, std::string(500, 'b'));
}

TEST(AnalyticsPropertyStoreTest, OutgrowsItsInitialCapacity)
{
	FTempDir Dir;
	const FString Path = Dir.File(TEXT("store"));
	FAnalyticsPropertyStore Store;
	ASSERT_TRUE(Store.Create(Path, 256));
	for (int32 Index = 0; Index < 500; ++Index)
	{
		ASSERT_EQ(Store.Set(FString::Printf(TEXT("Key%d"), Index), FString::Printf(TEXT("value %d"), Index), 0), Success) << Index;
	}
	// One text grows step by step through several records.
	FString Growing;
	// Lengths run 0, 7, 14 and so on up to 2996, which makes 429 writes to one key. It must still
	// count once, hence 500 + 1 = 501 keys after the reload.
	for (int32 Length = 0; Length < 3000; Length += 7)
	{
		Growing = FString(std::u16string(size_t(Length), u'g'));
		ASSERT_EQ(Store.Set(TEXT("Growing"), Growing, 0), Success) << Length;
	}
	struct stat Info;
	ASSERT_EQ(stat(Dir.Native(TEXT("store")).c_str(), &Info), 0);
	EXPECT_GT(Info.st_size, 256);

	FAnalyticsPropertyStore Reloaded;
	ASSERT_TRUE(Reloaded.Load(Path));
	EXPECT_EQ(Reloaded.Num(), 501);
	for (int32 Index = 0; Index < 500; ++Index)
	{
		FString Value;
		ASSERT_EQ(Reloaded.Get(FString::Printf(TEXT("Key%d"), Index), Value), Success);
		EXPECT_EQ(Value, FString::Printf(TEXT("value %d"), Index));
	}
	FString Value;
	ASSERT_EQ(Reloaded.Get(TEXT("Growing"), Value), Success);
	EXPECT_EQ(Value.Len(), Growing.Len());
}

TEST(AnalyticsPropertyStoreTest, StopsAtTheFileSizeLimitKeepingWhatItHas)
{
	FTempDir Dir;
	FAnalyticsPropertyStore Store;
	ASSERT_TRUE(Store.Create(Dir.File(TEXT("store")), 0));
	const FString Megabyte = FString(std::u16string(1u << 20, u'm'));
	int32 Stored = 0;
	EStatus Status = Success;
	// The loop ends at the first Set that does not succeed, so Stored is both the number of blocks
	// kept and the index of the refused one.
	while ((Status = Store.Set(FString::Printf(TEXT("Block%d"), Stored), Megabyte, 0)) == Success)
	{
		++Stored;
		// Bounds the loop, so that a store without a size limit fails the test instead of filling
		// the disk.
		ASSERT_LT(Stored, 64);
	}
	EXPECT_EQ(Status, FAnalyticsPropertyStore::TooLarge);
	EXPECT_GE(Stored, 4);
	// The refused block must not be counted as a key.
	EXPECT_EQ(Store.Num(), Stored);
	EXPECT_EQ(Store.Set(TEXT("Small"), 1), Success) << "a full file still takes what fits";
	struct stat Info;
	ASSERT_EQ(stat(Dir.Native(TEXT("store")).c_str(), &Info), 0);
	// 16 << 20 is 16777216 bytes. The size is read after the small Set, so that write has to stay
	// within the limit too.
	EXPECT_LE(Info.st_size, 16 << 20);
}

TEST(AnalyticsPropertyStoreTest, CreateReplacesAnExistingFileWhole)
{
	FTempDir Dir;
	const FString Path = Dir.File(TEXT("Group_1_1_0_Game"));
	FAnalyticsPropertyStore Old;
	ASSERT_TRUE(Old.Create(Path, 256));
	Old.Set(TEXT("OldKey"), 1);

	FAnalyticsPropertyStore New;
	// Old is still bound to this path when New takes it over, which sets up the check that the two
	// no longer share a file.
	ASSERT_TRUE(New.Create(Path, 256));
	EXPECT_EQ(New.Num(), 0);
	New.Set(TEXT("NewKey"), 2);
	// The old store writes to the file it was bound to, never into the new one.
	EXPECT_EQ(Old.Set(TEXT("OldKey"), 3), Success);
	// The 4000 characters outgrow the 256 that Old was created with, so Old has to enlarge its
	// file after the path has passed to New. If it found the file by path again, it would damage
	// the new store.
	EXPECT_EQ(Old.Set(TEXT("Late"), FString(std::u16string(4000, u'x')), 0), Success);

	FAnalyticsPropertyStore Reloaded;
	ASSERT_TRUE(Reloaded.Load(Path));
	EXPECT_EQ(Reloaded.Num(), 1);
	EXPECT_TRUE(Reloaded.Contains(TEXT("NewKey")));

	struct stat Info;
	ASSERT_EQ(stat(Dir.Native(TEXT("Group_1_1_0_Game")).c_str(), &Info), 0);
	// The mask keeps the permission bits only; 0600 means read and write for the owner and nothing
	// for others.
	EXPECT_EQ(Info.st_mode & 0777, 0600u);
	int32 Entries = 0;
	IFileManager::Get().IterateDirectory(*Dir.Path(), [&Entries](const TCHAR*, bool) { ++Entries; return true; });
	EXPECT_EQ(Entries, 1) << "no temporary file is left beside the store";
}

TEST(AnalyticsPropertyStoreTest, CreateFailsWhereNoFileCanBeMade)
{
	FTempDir Dir;
	FAnalyticsPropertyStore Store;
	EXPECT_FALSE(Store.Create(Dir.File(TEXT("missing/store")), 256));
	EXPECT_FALSE(Store.Create(Dir.Path(), 256)) << "a directory is not replaced";
	EXPECT_FALSE(Store.Create(FString(), 256));
	// None of the three failed Create calls may leave the object half bound, so Flush reports
	// NotBound as it would on a new object.
	EXPECT_FALSE(Store.IsBound());
	EXPECT_EQ(Store.Flush(false, FTimespan::MaxValue()), FAnalyticsPropertyStore::NotBound);
}

TEST(AnalyticsPropertyStoreTest, OneObjectLoadsSeveralFilesInTurn)
{
	FTempDir Dir;
	for (int32 Index = 0; Index < 3; ++Index)
	{
		FAnalyticsPropertyStore Writer;
		ASSERT_TRUE(Writer.Create(Dir.File(FString::Printf(TEXT("s%d"), Index)), 256));
		Writer.Set(FString::Printf(TEXT("Only%d"), Index), Index);
	}
	FAnalyticsPropertyStore Reader;
	for (int32 Index = 0; Index < 3; ++Index)
	{
		ASSERT_TRUE(Reader.Load(Dir.File(FString::Printf(TEXT("s%d"), Index))));
		// A count of one, together with the file's own key, shows that nothing is carried over
		// from the file loaded before.
		EXPECT_EQ(Reader.Num(), 1);
		EXPECT_TRUE(Reader.Contains(FString::Printf(TEXT("Only%d"), Index)));
	}
	// Reader is still bound to "s2" here, so the failed Load has to drop that binding as well.
	EXPECT_FALSE(Reader.Load(Dir.File(TEXT("none"))));
	EXPECT_FALSE(Reader.IsBound()) << "a failed Load leaves the object unbound";
}

TEST(AnalyticsPropertyStoreTest, TwoObjectsOnOneFileTakeInEachOthersWrites)
{
	FTempDir Dir;
	const FString Path = Dir.File(TEXT("shared"));
	FAnalyticsPropertyStore First;
	ASSERT_TRUE(First.Create(Path, 256));
	First.Set(TEXT("A"), 1);

	FAnalyticsPropertyStore Second;
	ASSERT_TRUE(Second.Load(Path));
	Second.Set(TEXT("A"), 2);
	// Enough keys to grow the file past the first object's mapping.
	for (int32 Index = 0; Index < 200; ++Index)
	{
		ASSERT_EQ(Second.Set(FString::Printf(TEXT("B%d"), Index), Index), Success);
	}
	int32 Value = 0;
	// First has not been loaded again, so Get itself must notice what Second wrote to the file.
	EXPECT_EQ(First.Get(TEXT("A"), Value), Success);
	EXPECT_EQ(Value, 2);
	EXPECT_EQ(First.Get(TEXT("B199"), Value), Success);
	EXPECT_EQ(Value, 199);
	// First now adds a key behind those of Second. Writing from an outdated idea of where the data
	// ends would overwrite them; the reload expects "A", 200 "B" keys and "C", 202 in all.
	ASSERT_EQ(First.Set(TEXT("C"), 3), Success);

	FAnalyticsPropertyStore Reloaded;
	ASSERT_TRUE(Reloaded.Load(Path));
	EXPECT_EQ(Reloaded.Num(), 202);
	EXPECT_TRUE(Reloaded.Contains(TEXT("C")));
	EXPECT_TRUE(Reloaded.Contains(TEXT("B0")));
}

TEST(AnalyticsPropertyStoreTest, FlushMakesTheFileAndKeepsTheValues)
{
	FTempDir Dir;
	const FString Path = Dir.File(TEXT("store"));
	FAnalyticsPropertyStore Store;
	ASSERT_TRUE(Store.Create(Path, 1024));
	Store.Set(TEXT("Key"), 1u);
	EXPECT_EQ(Store.Flush(true, FTimespan::MaxValue()), Success);
	EXPECT_EQ(Store.Flush(false, FTimespan::MaxValue()), Success);
	EXPECT_EQ(Store.Flush(false, FTimespan::MaxValue()), Success) << "a second flush has nothing to add";
	EXPECT_TRUE(IFileManager::Get().FileExists(*Path));
	// Opened while Store is still bound, so this reads the file without relying on anything done
	// when Store is destroyed.
	FAnalyticsPropertyStore Reloaded;
	ASSERT_TRUE(Reloaded.Load(Path));
	EXPECT_TRUE(Reloaded.Contains(TEXT("Key")));
}

TEST(AnalyticsPropertyStoreTest, ManyThreadsShareOneStore)
{
	FTempDir Dir;
	const FString Path = Dir.File(TEXT("store"));
	FAnalyticsPropertyStore Store;
	ASSERT_TRUE(Store.Create(Path, 256)); // small, so that the threads also grow it
	constexpr int32 ThreadCount = 8;
	constexpr int32 Rounds = 300;
	std::vector<std::thread> Threads;
	for (int32 Thread = 0; Thread < ThreadCount; ++Thread)
	{
		// Thread is captured by value because the loop changes it. Store can be captured by
		// reference because every thread is joined before it goes out of scope.
		Threads.emplace_back([&Store, Thread] {
			for (int32 Round = 0; Round < Rounds; ++Round)
			{
				Store.Set(FString::Printf(TEXT("T%d.Count"), Thread), Round);
				Store.Set(FString::Printf(TEXT("T%d.Text"), Thread), FString::Printf(TEXT("%d-%s"), Round, Round % 2 ? TEXT("odd") : TEXT("even and longer")), 0);
				// A new key every round, 2400 over all threads, keeps the file growing while other
				// threads read and write.
				Store.Set(FString::Printf(TEXT("T%d.K%d"), Thread, Round), true);
				// All threads compete for this key. Which one writes last is not fixed, so the
				// checks below count the key but do not test its value.
				Store.Set(TEXT("Shared"), uint32(Thread), [](const uint32*, const uint32&) { return true; });
				int32 Read = -1;
				// No other thread writes this key, so each thread must read back exactly what it
				// has just stored, however the others interleave.
				EXPECT_EQ(Store.Get(FString::Printf(TEXT("T%d.Count"), Thread), Read), Success);
				EXPECT_EQ(Read, Round);
				if (Round % 50 == 0)
				{
					Store.VisitAll([](FAnalyticsEventAttribute&&) {});
				}
			}
		});
	}
	for (std::thread& Thread : Threads)
	{
		Thread.join();
	}
	FAnalyticsPropertyStore Reloaded;
	ASSERT_TRUE(Reloaded.Load(Path));
	// Each thread leaves 300 "K" keys plus "Count" and "Text", and "Shared" is added once: 8 * 302
	// + 1 = 2417.
	EXPECT_EQ(Reloaded.Num(), ThreadCount * (Rounds + 2) + 1);
	for (int32 Thread = 0; Thread < ThreadCount; ++Thread)
	{
		int32 Count = 0;
		FString Text;
		EXPECT_EQ(Reloaded.Get(FString::Printf(TEXT("T%d.Count"), Thread), Count), Success);
		EXPECT_EQ(Count, Rounds - 1);
		EXPECT_EQ(Reloaded.Get(FString::Printf(TEXT("T%d.Text"), Thread), Text), Success);
		// The last round is 299, which is odd. Round 298 wrote the longer "298-even and longer",
		// so a leftover tail of the earlier text would show up here.
		EXPECT_EQ(Text, FString::Printf(TEXT("%d-odd"), Rounds - 1));
	}
}
