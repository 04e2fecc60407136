// Load of damaged and hostile files: each gives false or a store whose every value is one that was
// really written, never a crash, a hang or a read past the file.
#include "AnalyticsPropertyStore.h"
#include "LogCapture.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
	using FBytes = std::string;
	using FAllowed = std::map<std::string, std::set<std::string>>;

	FBytes ReadAll(const std::string& Path)
	{
		std::ifstream In(Path, std::ios::binary);
		return FBytes(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
	}

	// Rewrites the file in place and then cuts it to size: truncating to zero first would make
	// the file system write it out on close, a thousand times per test.
	void WriteAll(const std::string& Path, const FBytes& Bytes)
	{
		const int Descriptor = open(Path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
		ASSERT_GE(Descriptor, 0) << Path;
		EXPECT_EQ(pwrite(Descriptor, Bytes.data(), Bytes.size(), 0), ssize_t(Bytes.size()));
		EXPECT_EQ(ftruncate(Descriptor, off_t(Bytes.size())), 0);
		close(Descriptor);
	}

	uint32 ReadU32(const FBytes& Bytes, size_t At)
	{
		uint32 Value;
		std::memcpy(&Value, Bytes.data() + At, 4);
		return Value;
	}

	void WriteU32(FBytes& Bytes, size_t At, uint32 Value)
	{
		std::memcpy(Bytes.data() + At, &Value, 4);
	}

	// CRC-32C written out independently of the library, to forge records that pass their checks.
	uint32 Crc32c(const char* Data, size_t Length, uint32 Seed = 0)
	{
		uint32 Crc = ~Seed;
		for (size_t Index = 0; Index < Length; ++Index)
		{
			Crc ^= uint8(Data[Index]);
			for (int32 Bit = 0; Bit < 8; ++Bit)
			{
				Crc = (Crc & 1u) ? (Crc >> 1) ^ 0x82F63B78u : Crc >> 1;
			}
		}
		return ~Crc;
	}

	// Re-seals the head checksum of the record whose key starts at KeyAt.
	void SealRecord(FBytes& Bytes, size_t KeyAt, uint32 KeyBytes)
	{
		const size_t Head = KeyAt - 16;
		WriteU32(Bytes, Head + 12, Crc32c(Bytes.data() + KeyAt, KeyBytes, Crc32c(Bytes.data() + Head, 12)));
	}

	// Loads Path; when it loads, every visited value must be one that Allowed lists for its key.
	// Returns the number of keys visited, or -1 when Load refused the file.
	int32 LoadAndCheck(const FString& Path, const FAllowed& Allowed, const std::string& Context)
	{
		FAnalyticsPropertyStore Store;
		if (!Store.Load(Path))
		{
			return -1;
		}
		int32 Count = 0;
		Store.VisitAll([&](FAnalyticsEventAttribute&& Attribute) {
			++Count;
			const auto Found = Allowed.find(Attribute.GetName().ToUTF8());
			if (Found == Allowed.end())
			{
				ADD_FAILURE() << Context << ": unexpected key " << Attribute.GetName().ToUTF8();
				return;
			}
			EXPECT_TRUE(Found->second.count(Attribute.GetValue().ToUTF8())) << Context << ": " << Found->first << " = " << Attribute.GetValue().ToUTF8();
		});
		return Count;
	}

	// Keeps the damage warnings of thousands of loads off the test output.
	struct FQuietAnalyticsLog
	{
		const ELogVerbosity::Type Before = LogAnalytics.GetVerbosity();
		FQuietAnalyticsLog() { LogAnalytics.SetVerbosity(ELogVerbosity::Error); }
		~FQuietAnalyticsLog() { LogAnalytics.SetVerbosity(Before); }
	};

	// A small store in which two keys were written twice (so either of their values is real).
	struct FSample
	{
		FTempDir Dir;
		FString Path = Dir.File(TEXT("sample"));
		FBytes Bytes;
		uint32 Committed = 0;
		FAllowed Allowed = {
			{ "Count", { "1", "2" } },
			{ "Name", { "first", "second value" } },
			{ "Flag", { "true" } },
			{ "Big", { "-1234567890123" } },
			{ "Pi", { "3.14159" } },
		};

		FSample()
		{
			FAnalyticsPropertyStore Store;
			EXPECT_TRUE(Store.Create(Path, 0));
			Store.Set(TEXT("Count"), 1u);
			Store.Set(TEXT("Name"), TEXT("first"));
			Store.Set(TEXT("Flag"), true);
			Store.Set(TEXT("Count"), 2u);
			Store.Set(TEXT("Big"), int64(-1234567890123));
			Store.Set(TEXT("Pi"), 3.14159);
			Store.Set(TEXT("Name"), TEXT("second value"));
			Store.Close();
			Bytes = ReadAll(Dir.Native(TEXT("sample")));
			Committed = ReadU32(Bytes, 8);
		}

		FString Write(const FBytes& Damaged, const TCHAR* Name = TEXT("damaged")) const
		{
			WriteAll(Dir.Native(Name), Damaged);
			return Dir.File(Name);
		}
	};
}

TEST(PropertyStoreDamageTest, TruncatedAtEveryOffset)
{
	FQuietAnalyticsLog Quiet;
	FSample Sample;
	ASSERT_GT(Sample.Committed, 64u);
	for (size_t Length = 0; Length <= Sample.Bytes.size(); ++Length)
	{
		const std::string Context = "length " + std::to_string(Length);
		const int32 Keys = LoadAndCheck(Sample.Write(Sample.Bytes.substr(0, Length)), Sample.Allowed, Context);
		if (Length < 64)
		{
			EXPECT_EQ(Keys, -1) << Context;
		}
		else if (Length >= Sample.Committed)
		{
			EXPECT_EQ(Keys, 5) << Context;
		}
	}
}

TEST(PropertyStoreDamageTest, EverySingleBitFlip)
{
	FQuietAnalyticsLog Quiet;
	FSample Sample;
	int32 Refused = 0;
	for (size_t Bit = 0; Bit < Sample.Bytes.size() * 8; ++Bit)
	{
		FBytes Damaged = Sample.Bytes;
		Damaged[Bit / 8] = char(Damaged[Bit / 8] ^ (1 << (Bit % 8)));
		const int32 Keys = LoadAndCheck(Sample.Write(Damaged), Sample.Allowed, "bit " + std::to_string(Bit));
		Refused += Keys < 0 ? 1 : 0;
		if (Bit / 8 >= Sample.Committed)
		{
			EXPECT_EQ(Keys, 5) << "a flip in free space changes nothing: bit " << Bit;
		}
	}
	EXPECT_GT(Refused, 0) << "flips in the header refuse the file";
}

TEST(PropertyStoreDamageTest, WrongSizesAndHeaders)
{
	FSample Sample;
	FBytes BadMagic = Sample.Bytes;
	BadMagic[0] = 'X';
	FBytes BadVersion = Sample.Bytes;
	BadVersion[4] = 2;
	FBytes CommittedPastEnd = Sample.Bytes;
	WriteU32(CommittedPastEnd, 8, 0xFFFFFFFFu);
	FBytes CommittedInHeader = Sample.Bytes;
	WriteU32(CommittedInHeader, 8, 10);
	FBytes Garbage(4096, '\x5a');
	struct { const char* Name; FBytes Bytes; int32 Keys; } Cases[] = {
		{ "empty", FBytes(), -1 },
		{ "shorter than the header", Sample.Bytes.substr(0, 63), -1 },
		{ "header only", Sample.Bytes.substr(0, 64), 0 },
		{ "bad magic", BadMagic, -1 },
		{ "unknown version", BadVersion, -1 },
		{ "committed length past the end", CommittedPastEnd, 5 },
		{ "committed length inside the header", CommittedInHeader, -1 },
		{ "garbage", Garbage, -1 },
	};
	for (const auto& Case : Cases)
	{
		EXPECT_EQ(LoadAndCheck(Sample.Write(Case.Bytes), Sample.Allowed, Case.Name), Case.Keys) << Case.Name;
	}
	FLogCapture Log;
	LoadAndCheck(Sample.Write(BadMagic), Sample.Allowed, "bad magic");
	EXPECT_TRUE(Log.Contains(TEXT("LogAnalytics: Warning: Property store '") + Sample.Dir.File(TEXT("damaged")) + TEXT("' has a damaged header and was not loaded.")))
		<< Log.Dump();

	// Sizes past the limit are refused without reading them; the limit itself is fine.
	const std::string Native = Sample.Dir.Native(TEXT("large"));
	WriteAll(Native, Sample.Bytes);
	ASSERT_EQ(truncate(Native.c_str(), off_t(16) << 20), 0);
	EXPECT_EQ(LoadAndCheck(Sample.Dir.File(TEXT("large")), Sample.Allowed, "16 MiB"), 5);
	ASSERT_EQ(truncate(Native.c_str(), (off_t(16) << 20) + 1), 0);
	EXPECT_EQ(LoadAndCheck(Sample.Dir.File(TEXT("large")), Sample.Allowed, "past 16 MiB"), -1);
	ASSERT_EQ(truncate(Native.c_str(), off_t(1) << 40), 0);
	EXPECT_EQ(LoadAndCheck(Sample.Dir.File(TEXT("large")), Sample.Allowed, "1 TiB sparse"), -1);
}

TEST(PropertyStoreDamageTest, ForgedRecordsThatPassTheirChecks)
{
	FSample Sample;
	// The first record of "Name" (its second value moved to a bigger record later).
	const size_t KeyAt = Sample.Bytes.find("Name");
	ASSERT_NE(KeyAt, std::string::npos);

	// A room that runs past the file stops the scan at that record, and says so.
	FBytes HugeRoom = Sample.Bytes;
	WriteU32(HugeRoom, KeyAt - 16 + 8, 1u << 20);
	SealRecord(HugeRoom, KeyAt, 4);
	FLogCapture Log;
	EXPECT_EQ(LoadAndCheck(Sample.Write(HugeRoom), Sample.Allowed, "huge room"), 1);
	EXPECT_EQ(Log.Count(FString::Printf(TEXT("LogAnalytics: Warning: Property store '%s' is damaged at offset %u"), *Sample.Dir.File(TEXT("damaged")), uint32(KeyAt - 16))), 1)
		<< Log.Dump();

	// A key length past the limit is refused the same way.
	FBytes LongKey = Sample.Bytes;
	LongKey[KeyAt - 16 + 4] = char(0xFF);
	LongKey[KeyAt - 16 + 5] = char(0xFF);
	EXPECT_EQ(LoadAndCheck(Sample.Write(LongKey), Sample.Allowed, "long key"), 1);
}

TEST(PropertyStoreDamageTest, ReservedAttributeNamesInAFileAreNotVisited)
{
	// A file may hold any key; visiting one that no attribute may carry must not stop the process.
	FTempDir Dir;
	const FString Path = Dir.File(TEXT("store"));
	{
		FAnalyticsPropertyStore Store;
		ASSERT_TRUE(Store.Create(Path, 0));
		Store.Set(TEXT("Before"), 1);
		Store.Set(TEXT("EventNamf"), 2);
		Store.Set(TEXT("After"), 3);
	}
	FBytes Bytes = ReadAll(Dir.Native(TEXT("store")));
	const size_t KeyAt = Bytes.find("EventNamf");
	ASSERT_NE(KeyAt, std::string::npos);
	Bytes[KeyAt + 8] = 'e';
	SealRecord(Bytes, KeyAt, 9);
	WriteAll(Dir.Native(TEXT("store")), Bytes);
	FQuietAnalyticsLog Quiet;
	const FAllowed Allowed = { { "Before", { "1" } }, { "After", { "3" } } };
	EXPECT_EQ(LoadAndCheck(Path, Allowed, "EventName in the file"), 2);
}

TEST(PropertyStoreDamageTest, ThingsThatAreNotRegularFiles)
{
	FSample Sample;
	const std::string Link = Sample.Dir.Native(TEXT("link"));
	ASSERT_EQ(symlink(Sample.Dir.Native(TEXT("sample")).c_str(), Link.c_str()), 0);
	const std::string Fifo = Sample.Dir.Native(TEXT("fifo"));
	ASSERT_EQ(mkfifo(Fifo.c_str(), 0600), 0);
	const std::string Directory = Sample.Dir.Native(TEXT("directory"));
	ASSERT_EQ(mkdir(Directory.c_str(), 0700), 0);
	const FString Cases[] = {
		Sample.Dir.File(TEXT("missing")),
		Sample.Dir.File(TEXT("link")),
		Sample.Dir.File(TEXT("fifo")), // would block an open without O_NONBLOCK
		Sample.Dir.File(TEXT("directory")),
		FString(TEXT("/dev/null")),
		FString(),
	};
	for (const FString& Path : Cases)
	{
		FAnalyticsPropertyStore Store;
		EXPECT_FALSE(Store.Load(Path)) << Path.ToUTF8();
	}
	FAnalyticsPropertyStore Store;
	EXPECT_TRUE(Store.Load(Sample.Path)) << "the link's target itself loads";
}

TEST(PropertyStoreDamageTest, ReadOnlyFileLoadsForReading)
{
	if (geteuid() == 0)
	{
		GTEST_SKIP() << "root may write any file";
	}
	FSample Sample;
	ASSERT_EQ(chmod(Sample.Dir.Native(TEXT("sample")).c_str(), 0400), 0);
	FAnalyticsPropertyStore Store;
	ASSERT_TRUE(Store.Load(Sample.Path));
	uint32 Count = 0;
	EXPECT_EQ(Store.Get(TEXT("Count"), Count), FAnalyticsPropertyStore::Success);
	EXPECT_EQ(Count, 2u);
	EXPECT_EQ(Store.Set(TEXT("Count"), 3u), FAnalyticsPropertyStore::ReadOnly);
	EXPECT_EQ(Store.Flush(false, FTimespan::MaxValue()), FAnalyticsPropertyStore::Success);
}

TEST(PropertyStoreDamageTest, ValuesWrittenSinceTheLastFlushLostLeaveTheFlushedOne)
{
	// A power cut may lose or tear every page written since the last Flush. Here each value
	// written after the Flush is destroyed in the file, as if it never reached the disk.
	FTempDir Dir;
	const FString Path = Dir.File(TEXT("store"));
	const uint32 Flushed = 0xA1A1A1A1u;
	const uint32 Later[] = { 0xB2B2B2B2u, 0xC3C3C3C3u, 0xD4D4D4D4u, 0xE5E5E5E5u };
	{
		FAnalyticsPropertyStore Store;
		ASSERT_TRUE(Store.Create(Path, 0));
		Store.Set(TEXT("Owner"), 0x99999999u);
		Store.Set(TEXT("Owner"), Flushed);
		ASSERT_EQ(Store.Flush(false, FTimespan::MaxValue()), FAnalyticsPropertyStore::Success);
		for (const uint32 Value : Later)
		{
			Store.Set(TEXT("Owner"), Value);
		}
	}
	FBytes Bytes = ReadAll(Dir.Native(TEXT("store")));
	for (const uint32 Value : Later)
	{
		const FBytes Pattern(reinterpret_cast<const char*>(&Value), 4);
		for (size_t At = Bytes.find(Pattern); At != std::string::npos; At = Bytes.find(Pattern, At + 1))
		{
			Bytes[At] = char(Bytes[At] ^ 0x40);
		}
	}
	WriteAll(Dir.Native(TEXT("store")), Bytes);
	FAnalyticsPropertyStore Store;
	ASSERT_TRUE(Store.Load(Path));
	uint32 Owner = 0;
	EXPECT_EQ(Store.Get(TEXT("Owner"), Owner), FAnalyticsPropertyStore::Success);
	EXPECT_EQ(Owner, Flushed);
}
