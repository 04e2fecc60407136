/*
 * Pins down what arrays, maps and sets promise their callers: which index or count a call returns,
 * what order survives a change, what room is kept, and that a copy stands apart from its source.
 * The tests share no containers, so they can run in any order. Inside a test the steps build on
 * each other, and an expected value holds only after the lines above it. Map order is checked by
 * flattening the keys into a plain vector, and copying by one template run over bytes, 64-bit
 * integers and strings.
 */
#include "HostCore.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace
{
	// Walks the map in iteration order and converts the keys to UTF-8, so one comparison checks
	// both order and spelling.
	template <typename V>
	std::vector<std::string> KeysOf(const TMap<FString, V>& Map)
	{
		std::vector<std::string> Keys;
		for (const auto& Pair : Map)
		{
			Keys.push_back(Pair.Key.ToUTF8());
		}
		return Keys;
	}

	using FKeys = std::vector<std::string>;
}

TEST(ContainersTest, ArrayOperations)
{
	TArray<int32> Values = { 5, 1, 4 };
	// Add returns the new element's index. The array is now 5, 1, 4, 1, so Find and FindLast give
	// different places for 1.
	EXPECT_EQ(Values.Add(1), 3);
	EXPECT_EQ(Values.Num(), 4);
	EXPECT_EQ(Values.Find(1), 1);
	EXPECT_EQ(Values.FindLast(1), 3);
	// The value is already there, so nothing is added and the index of the existing 4 comes back.
	EXPECT_EQ(Values.AddUnique(4), 2);
	// Remove takes out both 1s, returns how many went and leaves the rest in order.
	EXPECT_EQ(Values.Remove(1), 2);
	EXPECT_EQ(Values, (TArray<int32>{ 5, 4 }));
	Values.Insert(9, 1);
	Values.Append({ 7, 8 });
	EXPECT_EQ(Values, (TArray<int32>{ 5, 9, 4, 7, 8 }));
	// The last element fills the hole, so order is lost: 5, 9, 4, 7, 8 becomes 8, 9, 4, 7.
	// RemoveAt below takes an index and a count, and closes the gap in order.
	Values.RemoveAtSwap(0);
	EXPECT_EQ(Values, (TArray<int32>{ 8, 9, 4, 7 }));
	Values.RemoveAt(1, 2);
	EXPECT_EQ(Values, (TArray<int32>{ 8, 7 }));
	EXPECT_EQ(Values.Pop(), 7);
	// With one element left, the removed place is also the last one, so there is nothing to move
	// into it.
	Values.RemoveAtSwap(0);
	EXPECT_TRUE(Values.IsEmpty());

	TArray<int32> Sorted = { 3, 1, 2 };
	Sorted.Sort();
	EXPECT_EQ(Sorted, (TArray<int32>{ 1, 2, 3 }));
	Sorted.Sort([](int32 A, int32 B) { return A > B; });
	EXPECT_EQ(Sorted[0], 3);
	// The result points at the first match in array order: in 3, 2, 1 that is 2.
	EXPECT_EQ(*Sorted.FindByPredicate([](int32 V) { return V < 3; }), 2);
	EXPECT_EQ(Sorted.GetData()[2], 1);
	int32 Sum = 0;
	for (const int32 V : Sorted)
	{
		Sum += V;
	}
	EXPECT_EQ(Sum, 6);
	// Reset drops the elements but keeps the room; Empty gives the room back too, so Max falls to
	// 0.
	Sorted.Reset();
	EXPECT_GE(Sorted.Max(), 3);
	Sorted.Empty();
	EXPECT_EQ(Sorted.Max(), 0);
}

// Growth that gives values gives plain types zeros, also over room that held other bytes before
// (the array leaves only AddUninitialized's and SetNumUninitialized's elements unwritten).
TEST(ContainersTest, GrowingGivesZerosOverReusedRoom)
{
	struct FPlain
	{
		int32 A;
		uint8 B;
	};
	TArray<uint8> Bytes;
	TArray<FPlain> Plains;
	// Leaves both arrays empty over room filled with 0xAB. Reset keeps the allocation, so the next
	// growth reuses those bytes and would show them if it skipped the zeroing. Call it before each
	// way of growing.
	const auto Dirty = [&]
	{
		Bytes.SetNumUninitialized(64);
		std::memset(Bytes.GetData(), 0xAB, 64);
		Bytes.Reset();
		Plains.SetNumUninitialized(8);
		std::memset(static_cast<void*>(Plains.GetData()), 0xAB, 8 * sizeof(FPlain));
		Plains.Reset();
	};
	const auto ExpectZeros = [&](const char* How)
	{
		// An empty array would pass this check, so the callers also check sizes or returned
		// indexes where the call gives them.
		EXPECT_EQ(std::count(Bytes.begin(), Bytes.end(), uint8(0)), Bytes.Num()) << How;
		for (const FPlain& Plain : Plains)
		{
			EXPECT_EQ(Plain.A, 0) << How;
			EXPECT_EQ(Plain.B, 0) << How;
		}
	};
	Dirty();
	Bytes.SetNum(64);
	Plains.SetNum(8);
	ExpectZeros("SetNum");
	Dirty();
	// The returned index is that of the first new element, 0 because Dirty left the array empty.
	EXPECT_EQ(Bytes.AddZeroed(64), 0);
	EXPECT_EQ(Plains.AddZeroed(8), 0);
	ExpectZeros("AddZeroed");
	Dirty();
	for (int32 Index = 0; Index < 8; ++Index)
	{
		EXPECT_EQ(Bytes.Emplace(), Index);
		EXPECT_EQ(Plains.Emplace(), Index);
	}
	ExpectZeros("Emplace");
	EXPECT_EQ(Bytes.Num(), 8);
	EXPECT_EQ(Plains.Num(), 8);

	TArray<FString> Texts;
	Texts.SetNum(3);
	// Strings need construction, so the two added elements must be live empty strings even here;
	// raw bytes would break IsEmpty and the destructor.
	Texts.SetNumUninitialized(5);
	EXPECT_EQ(Texts.Num(), 5);
	EXPECT_TRUE(Texts[4].IsEmpty());
}

// Plain elements are copied in blocks and others one by one; every way of copying must give the
// same elements, also when an array appends itself and has to move to grow.
template <typename T>
void ExpectCopiesKeepTheElements(const std::vector<T>& Source)
{
	// Source needs at least three elements, because the full-array part below reads indexes 0 to
	// 2.
	const int32 Count = int32(Source.size());
	const TArray<T> Original(Source.data(), Count);
	// Index % Count wraps round, so Times repeats of Source are checked in one loop. A failing
	// ASSERT leaves only this lambda; the steps after it still run.
	const auto Expect = [&](const TArray<T>& Copy, int32 Times, const char* How)
	{
		ASSERT_EQ(Copy.Num(), Count * Times) << How;
		for (int32 Index = 0; Index < Copy.Num(); ++Index)
		{
			ASSERT_EQ(Copy[Index], Source[size_t(Index % Count)]) << How << " at " << Index;
		}
	};
	Expect(Original, 1, "from a pointer");
	Expect(TArray<T>(Source), 1, "from a vector");
	TArray<T> Copied(Original);
	Expect(Copied, 1, "copy constructor");
	TArray<T> Assigned(Source.data(), Count / 2);
	// Makes the target longer than its source: with seven elements it holds 3 + 7 = 10, and the
	// assignment must cut it to 7.
	Assigned.Append(Original);
	Assigned = Original;
	Expect(Assigned, 1, "assigned over a longer array");
	const TArray<T>& Same = Assigned;
	Assigned = Same;
	Expect(Assigned, 1, "assigned to itself");
	TArray<T> Doubled(Original);
	// Without spare room the append has to move to a new block while its source still lies in the
	// old one, so the old elements must live until they are copied.
	Doubled.Shrink();
	Doubled.Append(Doubled);
	Expect(Doubled, 2, "appended to itself with no room left");
	Doubled.Append(Doubled.GetData(), Count);
	Expect(Doubled, 3, "its own elements appended by pointer");
	TArray<T> Grown;
	for (const T& Item : Source)
	{
		Grown.Add(Item);
	}
	Expect(Grown, 1, "added one at a time");
	Grown.Reserve(Grown.Max() * 2 + 1);
	Expect(Grown, 1, "reserved further");
	TArray<T> Full(Original);
	Full.Shrink();
	// The argument refers into the block that growing replaces, so it must be read before that
	// block goes. The second Shrink takes away room the earlier growth may have left, so Emplace
	// meets the same case.
	Full.Add(Full[0]);
	Full.Insert(Full[1], Full.Num());
	Full.Shrink();
	Full.Emplace(Full[2]);
	ASSERT_EQ(Full.Num(), Count + 3);
	EXPECT_TRUE(Full[Count] == Source[0] && Full[Count + 1] == Source[1] && Full[Count + 2] == Source[2]) << "own elements added to a full array";
	TArray<T> Empty;
	Empty.Append(Original.GetData(), 0);
	Empty = TArray<T>();
	EXPECT_EQ(Empty.Num(), 0);
}

TEST(ContainersTest, CopiesKeepEveryElement)
{
	std::vector<uint8> Bytes(100 * 1024 + 3);
	for (size_t Index = 0; Index < Bytes.size(); ++Index)
	{
		// Index * 7 alone repeats after 256 bytes. The added Index / 251 shifts the pattern, so
		// bytes 0 and 256 hold 0 and 1, and a block copied to the wrong place shows.
		Bytes[Index] = uint8(Index * 7 + Index / 251);
	}
	ExpectCopiesKeepTheElements(Bytes);
	ExpectCopiesKeepTheElements(std::vector<int64>{ -1, 0, 1, int64(1) << 40, 5, 6, 7 });
	ExpectCopiesKeepTheElements(std::vector<FString>{ TEXT("a"), TEXT(""), FString(TEXT("a text too long to be kept inside the string object")), TEXT("d") });
}

TEST(ContainersTest, MapKeysIgnoreCaseAndKeepTheirFirstSpelling)
{
	TMap<FString, int32> Map;
	Map.Add(TEXT("UserId"), 1);
	Map.Add(TEXT("\u00c9l\u00e8ve"), 2);
	// Differs from the first key only in case, so it replaces the value 1 with 3 and leaves the
	// stored key as "UserId".
	Map.Add(TEXT("USERID"), 3);
	EXPECT_EQ(Map.Num(), 2);
	ASSERT_NE(Map.Find(TEXT("userid")), nullptr);
	EXPECT_EQ(*Map.Find(TEXT("userid")), 3);
	EXPECT_EQ(Map.FindKey(TEXT("USERID"))->ToUTF8(), "UserId");
	EXPECT_EQ(Map.FindRef(TEXT("\u00e9L\u00c8VE")), 2);
	// FindRef gives 0 for an absent key, which looks like a stored 0; Find tells them apart with a
	// null pointer.
	EXPECT_EQ(Map.FindRef(TEXT("absent")), 0);
	EXPECT_EQ(Map.Find(TEXT("absent")), nullptr);
	EXPECT_TRUE(Map.Contains(TEXT("\u00c9L\u00c8VE")));
	EXPECT_EQ(Map.Remove(TEXT("USERid")), 1);
	EXPECT_EQ(Map.Remove(TEXT("USERid")), 0);
	EXPECT_FALSE(Map.Contains(TEXT("UserId")));

	TSet<FString> Set = { TEXT("a"), TEXT("A"), TEXT("b") };
	EXPECT_EQ(Set.Num(), 2);
	EXPECT_TRUE(Set.Contains(TEXT("B")));
	EXPECT_EQ(Set.Remove(TEXT("B")), 1);
	EXPECT_FALSE(Set.Contains(TEXT("b")));

	TMap<FName, int32> Names;
	Names.Add(FName(TEXT("Flow")), 1);
	// FindOrAdd returns a reference to the existing value, so 1 becomes 11 without a second entry.
	Names.FindOrAdd(FName(TEXT("FLOW"))) += 10;
	EXPECT_EQ(Names.Num(), 1);
	EXPECT_EQ(Names[FName(TEXT("flow"))], 11);
}

TEST(ContainersTest, MapKeepsInsertionOrder)
{
	TMap<FString, int32> Map;
	// The keys are deliberately unsorted, so sorted order can't pass for insertion order.
	for (const TCHAR* Key : { TEXT("c"), TEXT("a"), TEXT("d"), TEXT("b") })
	{
		Map.Add(Key, 0);
	}
	EXPECT_EQ(KeysOf(Map), (FKeys{ "c", "a", "d", "b" }));
	Map.Add(TEXT("A"), 5);  // an existing key keeps its place
	EXPECT_EQ(KeysOf(Map), (FKeys{ "c", "a", "d", "b" }));
	Map.Remove(TEXT("c"));
	Map.Add(TEXT("c"), 1);  // a key added again after removal goes last
	Map.FindOrAdd(TEXT("e"));
	EXPECT_EQ(KeysOf(Map), (FKeys{ "a", "d", "b", "c", "e" }));
}

TEST(ContainersTest, MapCopiesAreIndependentAndMovesKeepTheIndex)
{
	TMap<FString, int32> Original;
	for (int32 Index = 0; Index < 100; ++Index)
	{
		Original.Add(FString::Printf(TEXT("Key%d"), Index), Index);
	}
	TMap<FString, int32> Copy(Original);
	// Changes made to the original after the copy must not reach it: Copy still holds 5 and 6.
	Original.Remove(TEXT("key5"));
	Original.Add(TEXT("key6"), -6);
	EXPECT_EQ(Copy.Num(), 100);
	EXPECT_EQ(Copy.FindRef(TEXT("KEY5")), 5);
	EXPECT_EQ(Copy.FindRef(TEXT("KEY6")), 6);

	TMap<FString, int32> Assigned;
	// This key must vanish, since assignment replaces the contents and does not merge them.
	Assigned.Add(TEXT("stale"), 1);
	Assigned = Copy;
	Assigned = Assigned;
	EXPECT_FALSE(Assigned.Contains(TEXT("stale")));
	EXPECT_EQ(Assigned.FindRef(TEXT("key99")), 99);

	TMap<FString, int32> Moved(std::move(Copy));
	EXPECT_EQ(Moved.FindRef(TEXT("key42")), 42);
	// The moved map must still take changes: 100 entries, plus "new", less "Key0", leaves 100.
	Moved.Add(TEXT("new"), 1);
	EXPECT_EQ(Moved.Remove(TEXT("KEY0")), 1);
	EXPECT_EQ(Moved.Num(), 100);
	TMap<FString, int32> MoveAssigned;
	MoveAssigned = std::move(Moved);
	EXPECT_EQ(MoveAssigned.FindRef(TEXT("NEW")), 1);
	EXPECT_EQ(KeysOf(MoveAssigned).front(), "Key1");
}
