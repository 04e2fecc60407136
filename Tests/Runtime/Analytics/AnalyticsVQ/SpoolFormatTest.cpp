// The bytes of spool files, damaged and forged: files the journal wrote, cut at every offset and
// with every bit flipped, torn in their last events, with forged headers and hostile event texts.
// Each read is of a buffer of exactly the file's size, so the sanitizer sees any read past it; a
// read either fails with a problem or gives whole events that were written.
#include "SpoolTestSupport.h"

#include "Crc32c.h"
#include "JsonValueCheck.h"
#include "TestClock.h"

#include <algorithm>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>

using namespace SpoolTest;

namespace
{
	constexpr size_t Header = size_t(SpoolFormat::HeaderBytes);

	bool ParseExact(const FBytes& Image, size_t Size, FDateTime Now, SpoolFormat::FParsedFile& Out, FString& OutProblem)
	{
		const FBytes Copy(Image.begin(), Image.begin() + ptrdiff_t(Size));
		return SpoolFormat::Parse(Copy.data(), int64(Size), Now, Out, OutProblem);
	}

	void Put32(FBytes& Bytes, size_t At, uint32 Value) { std::memcpy(Bytes.data() + At, &Value, 4); }
	uint32 Get32(const FBytes& Bytes, size_t At)
	{
		uint32 Value;
		std::memcpy(&Value, Bytes.data() + At, 4);
		return Value;
	}
	// The checksum over the header's fixed fields and its identity block, made right again.
	void ResealHeader(FBytes& Bytes)
	{
		const uint32 ParamsLength = Get32(Bytes, 12);
		Put32(Bytes, 24, FCrc32c::Compute(Bytes.data() + 80, ParamsLength, FCrc32c::Compute(Bytes.data(), 24)));
	}
	void ResealFinish(FBytes& Bytes) { Put32(Bytes, 72, FCrc32c::Compute(Bytes.data() + 40, 32)); }

	// A file the journal wrote, and what reading it gives.
	struct FImage
	{
		FBytes Bytes;
		std::string Payload;
		nlohmann::json Events;
		FGuid Key;
		// End of the payload text ("]}" included) in the file.
		size_t PayloadEnd = 0;
		// Each event's bytes in the file, its leading comma included.
		std::vector<std::pair<size_t, size_t>> Spans;
	};
}

class SpoolFormatTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		ASSERT_TRUE(Spool);
		for (FImage* Image : { &Finished, &Building })
		{
			Image->Bytes = MakeFile(Spool, 3, Image == &Finished);
			SpoolFormat::FParsedFile Parsed;
			FString Problem;
			ASSERT_TRUE(SpoolFormat::Parse(Image->Bytes.data(), int64(Image->Bytes.size()), Now, Parsed, Problem)) << Problem.ToUTF8();
			Image->Payload = Text(Parsed.Payload);
			Image->Events = Events(Parsed.Payload);
			ASSERT_EQ(Image->Events.size(), 3u);
			Image->Key = Parsed.Key;
			Image->PayloadEnd = Header + Parsed.GoodLength + 2;
			for (size_t At = Header + 11; At < Image->PayloadEnd - 2;)
			{
				const uint8* End = nullptr;
				const size_t Begin = At;
				At += Image->Spans.empty() ? 0 : 1;
				ASSERT_TRUE(JsonValueCheck::SkipValue(Image->Bytes.data() + At, Image->Bytes.data() + Image->PayloadEnd - 2, End));
				At = size_t(End - Image->Bytes.data());
				Image->Spans.emplace_back(Begin, At);
			}
			ASSERT_EQ(Image->Spans.size(), 3u);
		}
		EXPECT_TRUE(Finished.Key.IsValid());
	}

	// Parse and Load (through a file of the bytes) of Bytes: both fail with a problem, or both give
	// the same payload. The file is left as Load leaves it.
	bool ReadBoth(const FBytes& Bytes, std::string& OutPayload, SpoolFormat::FParsedFile& OutParsed)
	{
		FString Problem;
		const bool bParsed = ParseExact(Bytes, Bytes.size(), Now, OutParsed, Problem);
		EXPECT_TRUE(bParsed || !Problem.IsEmpty());
		OutPayload = Text(OutParsed.Payload);
		WriteBytes(FilePath, Bytes);
		bool bBusy = false;
		const std::unique_ptr<FSpoolFile> File = FSpoolFile::Open(FilePath, bBusy, Problem);
		EXPECT_TRUE(File);
		SpoolFormat::FParsedFile Loaded;
		Problem.Empty();
		const bool bLoaded = File && File->Load(Now, Loaded, Problem);
		EXPECT_EQ(bLoaded, bParsed);
		EXPECT_TRUE(bLoaded || !Problem.IsEmpty());
		if (bLoaded)
		{
			EXPECT_EQ(Text(Loaded.Payload), OutPayload);
		}
		return bParsed;
	}

	FHostTestClock Clock{ 1000.0, FDateTime(2021, 1, 1) };
	const FDateTime Now = FDateTime(2021, 1, 1) + FTimespan::FromSeconds(90.0);
	FTempDir Root;
	TSharedPtr<FDeliverySpool> Spool = OpenSpool(Root);
	const FString FilePath = Root.File(TEXT("read.vqspool"));
	FImage Finished;
	FImage Building;
};

TEST_F(SpoolFormatTest, FileCutAnywhereBeforeItsPayloadsEndIsRefusedAndPastItReadsWhole)
{
	for (const FImage* Image : { &Finished, &Building })
	{
		for (size_t Size = 0; Size <= Image->Bytes.size(); ++Size)
		{
			const FBytes Cut(Image->Bytes.begin(), Image->Bytes.begin() + ptrdiff_t(Size));
			std::string Payload;
			SpoolFormat::FParsedFile Parsed;
			ASSERT_EQ(ReadBoth(Cut, Payload, Parsed), Size >= Image->PayloadEnd) << "cut at " << Size << (Image == &Finished ? " of the finished file" : " of the building file");
			if (Size >= Image->PayloadEnd)
			{
				ASSERT_EQ(Payload, Image->Payload) << Size;
			}
		}
	}
}

TEST_F(SpoolFormatTest, EveryBitFlipIsRefusedOrChangesNoEventItDidNotHit)
{
	for (const FImage* Image : { &Finished, &Building })
	{
		const bool bFinished = Image == &Finished;
		for (size_t At = 0; At < std::min(Image->PayloadEnd + 8, Image->Bytes.size()); ++At)
		{
			for (int32 Bit = 0; Bit < 8; ++Bit)
			{
				FBytes Flipped = Image->Bytes;
				Flipped[At] ^= uint8(1u << Bit);
				SpoolFormat::FParsedFile Parsed;
				FString Problem;
				const bool bRead = ParseExact(Flipped, Flipped.size(), Now, Parsed, Problem);
				const std::string Where = (bFinished ? "finished, byte " : "building, byte ") + std::to_string(At) + " bit " + std::to_string(Bit);
				if (!bRead)
				{
					ASSERT_FALSE(Problem.IsEmpty()) << Where;
					continue;
				}
				const nlohmann::json Read = Events(Parsed.Payload);
				ASSERT_TRUE(Read.is_array()) << Where << ": " << Text(Parsed.Payload);
				ASSERT_EQ(size_t(Parsed.NumEvents), Read.size()) << Where;
				if (bFinished)
				{
					// Checksums vouch for a finished payload: a flip in it is always refused, and
					// one elsewhere changes nothing or makes the file read as unfinished.
					ASSERT_FALSE(At >= Header && At < Image->PayloadEnd) << Where;
					ASSERT_EQ(Text(Parsed.Payload), Image->Payload) << Where;
					ASSERT_TRUE(Parsed.Key == Image->Key || Parsed.State == SpoolFormat::EState::Building) << Where;
					continue;
				}
				ASSERT_LE(Read.size(), 3u) << Where;
				for (size_t Index = 0; Index < Read.size(); ++Index)
				{
					const auto [Begin, End] = Image->Spans[Index];
					if (At >= Begin && At < End)
					{
						// An unfinished payload has no checksum: the event hit may read back changed,
						// but still as an event.
						ASSERT_TRUE(Read[Index]["EventName"].is_string() && Read[Index]["DateOffset"].is_string()) << Where;
						continue;
					}
					ASSERT_EQ(Read[Index], Image->Events[Index]) << Where << ", event " << Index;
				}
			}
		}
	}
}

TEST_F(SpoolFormatTest, TornEventsUnderTheCommittedLengthAreDroppedWithAllAfterThem)
{
	const FImage& Image = Building;
	for (const uint8 Filler : { uint8(0), uint8('x') })
	{
		for (size_t Cut = Image.Spans[0].first; Cut <= Image.PayloadEnd; ++Cut)
		{
			// The committed length covers the whole payload, but only the bytes before Cut made it.
			FBytes Torn = Image.Bytes;
			std::fill(Torn.begin() + ptrdiff_t(Cut), Torn.begin() + ptrdiff_t(Image.PayloadEnd), Filler);
			size_t Whole = 0;
			while (Whole < Image.Spans.size() && Image.Spans[Whole].second <= Cut)
			{
				++Whole;
			}
			std::string Payload;
			SpoolFormat::FParsedFile Parsed;
			const std::string Where = "cut at " + std::to_string(Cut) + ", filler " + std::to_string(Filler);
			ASSERT_EQ(ReadBoth(Torn, Payload, Parsed), Whole > 0) << Where;
			if (Whole == 0)
			{
				continue;
			}
			const nlohmann::json Read = Events(Parsed.Payload);
			ASSERT_EQ(Read, nlohmann::json(std::vector<nlohmann::json>(Image.Events.begin(), Image.Events.begin() + ptrdiff_t(Whole)))) << Where;
			ASSERT_EQ(Header + Parsed.GoodLength, Image.Spans[Whole - 1].second) << Where;

			// Load finished the file in place: it now reads as finished, under the key it was given.
			const FBytes Recovered = ReadBytes(FilePath);
			SpoolFormat::FParsedFile Again;
			FString Problem;
			ASSERT_TRUE(ParseExact(Recovered, Recovered.size(), Now, Again, Problem)) << Where << ": " << Problem.ToUTF8();
			ASSERT_EQ(Again.State, SpoolFormat::EState::Finished) << Where;
			ASSERT_EQ(Text(Again.Payload), Payload) << Where;
		}
	}
}

TEST_F(SpoolFormatTest, ForgedFilesAreRefusedAndLeftAsTheyAre)
{
	const uint32 PayloadLength = uint32(Finished.PayloadEnd - Header);
	const auto SetFinishedLength = [](FBytes& B, uint32 Length) {
		Put32(B, 44, Length);
		Put32(B, 52, FCrc32c::Compute(B.data() + Header, std::min<size_t>(Length, B.size() - Header)));
		ResealFinish(B);
	};
	struct { const char* Name; bool bFinished; std::function<void(FBytes&)> Forge; } Cases[] = {
		{ "wrong magic", true, [](FBytes& B) { B[0] = 'W'; ResealHeader(B); } },
		{ "wrong version", true, [](FBytes& B) { Put32(B, 8, 2); ResealHeader(B); } },
		{ "header checksum wrong", true, [](FBytes& B) { B[24] ^= 1; } },
		{ "identity block past the header", true, [](FBytes& B) { Put32(B, 12, uint32(Header - 80 + 1)); ResealHeader(B); } },
		{ "identity block of 4 GiB", true, [](FBytes& B) { Put32(B, 12, 0xFFFFFFFFu); } },
		{ "identity past its block", true, [](FBytes& B) { B[80] = 0xFF; B[81] = 0xFF; ResealHeader(B); } },
		{ "identity block with a byte left over", true, [](FBytes& B) { Put32(B, 12, Get32(B, 12) + 1); ResealHeader(B); } },
		{ "identity block a byte short", true, [](FBytes& B) { Put32(B, 12, Get32(B, 12) - 1); ResealHeader(B); } },
		{ "finish block sealed over another payload", true, [](FBytes& B) { Put32(B, 52, Get32(B, 52) ^ 1); ResealFinish(B); } },
		{ "finished length past the file", true, [&](FBytes& B) { SetFinishedLength(B, uint32(B.size() - Header + 1)); } },
		{ "finished length of 4 GiB", true, [&](FBytes& B) { SetFinishedLength(B, 0xFFFFFFFFu); } },
		{ "finished length shorter than an empty payload", true, [&](FBytes& B) { SetFinishedLength(B, 12); } },
		{ "finished length cutting the last event", true, [&](FBytes& B) { SetFinishedLength(B, PayloadLength - 3); } },
		{ "finished length past the closing bracket", true, [&](FBytes& B) { SetFinishedLength(B, PayloadLength + 1); } },
		{ "event count too small", true, [](FBytes& B) { Put32(B, 48, 2); ResealFinish(B); } },
		{ "event count too large", true, [](FBytes& B) { Put32(B, 48, 4); ResealFinish(B); } },
		{ "payload of another shape", true, [&](FBytes& B) { B[Header] = '['; SetFinishedLength(B, PayloadLength); } },
		{ "committed length past the file", false, [](FBytes& B) { Put32(B, 32, uint32(B.size() - Header + 1)); } },
		{ "committed length of 4 GiB", false, [](FBytes& B) { Put32(B, 32, 0xFFFFFFFFu); } },
		{ "nothing committed", false, [](FBytes& B) { Put32(B, 32, 0); } },
		{ "committed payload without events", false, [](FBytes& B) { Put32(B, 32, 13); } },
		{ "payload of another shape, building", false, [](FBytes& B) { B[Header + 2] = 'e'; } },
	};
	for (const auto& Case : Cases)
	{
		FBytes Forged = (Case.bFinished ? Finished : Building).Bytes;
		Case.Forge(Forged);
		std::string Payload;
		SpoolFormat::FParsedFile Parsed;
		EXPECT_FALSE(ReadBoth(Forged, Payload, Parsed)) << Case.Name;
		EXPECT_EQ(ReadBytes(FilePath), Forged) << Case.Name << ": a refused file is not written to";
	}
}

TEST_F(SpoolFormatTest, HostileEventTextsEndTheEventsKept)
{
	const size_t Begin = Building.Spans[0].first;
	const std::string First(Building.Bytes.begin() + ptrdiff_t(Begin), Building.Bytes.begin() + ptrdiff_t(Building.Spans[0].second));
	const std::string Time = First.substr(First.find("\"DateOffset\":\"") + 14, 13);
	const auto Event = [&](const std::string& Name, const std::string& Age, const std::string& Rest) {
		return ",{\"EventName\":" + Name + ",\"DateOffset\":\"" + Age + "\"" + Rest + "}";
	};
	struct { std::string Before; std::string After; size_t Expected; } Cases[] = {
		{ "", "", 1 },
		{ "", Event("\"x\"", Time, ""), 2 },
		{ "", Event("\"x\"", "0000000000000", ""), 2 },                          // the earliest time
		{ "", Event("\"x\"", "8000000000000", ""), 1 },                          // 2^63 and more
		{ "", Event("\"x\"", "000000000000W", ""), 1 },                          // not base 32
		{ "", Event("\"x\"", "000000000000v", ""), 1 },
		{ "", Event("\"x\"", Time.substr(1), ""), 1 },
		{ "", Event("1", Time, ""), 1 },                                         // a name that is no string
		{ "", Event("\"x\ty\"", Time, ""), 1 },                                  // a raw control character
		{ "", Event("\"x\\u0000\"", Time, ""), 2 },
		{ "", ",{\"EventName\":\"x\",\"Other\":\"" + Time + "\"}", 1 },
		{ "", ", " + First.substr(0), 1 },                                       // space after the comma
		{ "", Event("\"x\"", Time, ",\"A\":" + std::string(63, '[') + std::string(63, ']')), 2 },
		{ "", Event("\"x\"", Time, ",\"A\":" + std::string(64, '[') + std::string(64, ']')), 1 },
		{ "", Event("\"x\"", Time, ",\"A\":\"\xff\""), 1 },                      // not UTF-8
		{ "", Event("\"x\"", Time, ",\"A\":\"\xed\xa0\x80\""), 1 },              // an encoded surrogate
		{ "", Event("\"x\"", Time, ",\"A\":1e999"), 1 },
		{ "", Event("\"x\"", Time, ",\"EventName\":\"y\""), 1 },                 // a second name: which one counts?
		{ "", Event("\"x\"", Time, ",\"EventName\":[1,true]"), 1 },
		{ "", Event("\"x\"", Time, ",\"Event\\u004eame\":\"y\""), 1 },          // the same name, escaped
		{ "", Event("\"x\"", Time, ",\"DateOffset\":\"+00:00:01.000\""), 1 },
		{ "", Event("\"x\"", Time, ",\"A\":{\"EventName\":\"y\"}"), 2 },         // nested: another object's
		{ "", Event("\"x\"", Time, ",\"EventNames\":\"y\",\"Event\\u00e9\":1"), 2 },
		{ "", Event("\"]}\"", Time, ",\"A\":\"]},{\""), 2 },
		{ "", Event("\"x\"", Time, "") + "garbage", 2 },
		{ "", std::string("\0\0\0", 3), 1 },
		{ "", Event("\"x\"", Time, "").substr(0, 40), 1 },
		{ ",", "", 0 },                                                          // a comma before the first
		{ " ", "", 0 },
	};
	for (const auto& Case : Cases)
	{
		const std::string Text = "{\"Events\":[" + Case.Before + First + Case.After + "]}";
		FBytes Bytes(Header + Text.size());
		std::memcpy(Bytes.data(), Building.Bytes.data(), Header);
		std::memcpy(Bytes.data() + Header, Text.data(), Text.size());
		Put32(Bytes, 32, uint32(Text.size()));
		std::string Payload;
		SpoolFormat::FParsedFile Parsed;
		ASSERT_EQ(ReadBoth(Bytes, Payload, Parsed), Case.Expected > 0) << Case.After;
		if (Case.Expected > 0)
		{
			const nlohmann::json Read = Events(Parsed.Payload);
			ASSERT_TRUE(Read.is_array()) << Payload;
			EXPECT_EQ(Read.size(), Case.Expected) << Case.After;
			EXPECT_EQ(Parsed.NumEvents, int32(Case.Expected)) << Case.After;
		}
	}
}

// The time field's text is what files already on disk hold, so it is pinned digit by digit, in
// every position (the field is written as two overlapping words); any other time reads back.
TEST_F(SpoolFormatTest, EventTimesReadBackAsWritten)
{
	const struct
	{
		int64 Ticks;
		const char* Text;
	} Cases[] = {
		{ 0, "0000000000000" },
		{ 1, "0000000000001" },
		{ 31, "000000000000V" },
		{ 32, "0000000000010" },
		{ FDateTime(2021, 1, 1).GetTicks(), "0HM5DT0NAP000" },
		{ 1228503247364631949, "123456789ABCD" },
		{ 9184981310374631059, "7UTSRQPONMLKJ" },
		{ INT64_MAX, "7VVVVVVVVVVVV" },
		{ -5, "0000000000000" },  // before the epoch: its start
	};
	for (const auto& Case : Cases)
	{
		uint8 Encoded[SpoolFormat::AgeBytes + 1] = {};
		SpoolFormat::EncodeTime(Case.Ticks, Encoded);
		EXPECT_EQ(std::string(reinterpret_cast<const char*>(Encoded)), Case.Text) << Case.Ticks;
		int64 Decoded = -1;
		EXPECT_TRUE(SpoolFormat::DecodeTime(Encoded, Decoded)) << Case.Ticks;
		EXPECT_EQ(Decoded, std::max<int64>(Case.Ticks, 0));
	}
	std::mt19937_64 Random(7);
	for (int32 Round = 0; Round < 100000; ++Round)
	{
		// Every magnitude, not only the large values that most random words are.
		const int64 Ticks = int64(Random() >> (1 + Random() % 63));
		uint8 Encoded[SpoolFormat::AgeBytes + 1] = { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x55 };
		SpoolFormat::EncodeTime(Ticks, Encoded);
		int64 Decoded = -1;
		ASSERT_TRUE(SpoolFormat::DecodeTime(Encoded, Decoded)) << Ticks;
		ASSERT_EQ(Decoded, Ticks);
		ASSERT_EQ(Encoded[SpoolFormat::AgeBytes], 0x55) << "written past the field";
	}
}

// The bytes of a file may sit at any address (a caller's buffer, a fuzzer's input): every field
// is read without assuming alignment, which UBSan checks.
TEST_F(SpoolFormatTest, BytesAtAnyAddressReadTheSame)
{
	for (const FImage* Image : { &Finished, &Building })
	{
		for (size_t Offset = 1; Offset < 8; ++Offset)
		{
			FBytes Shifted(Image->Bytes.size() + Offset);
			std::memcpy(Shifted.data() + Offset, Image->Bytes.data(), Image->Bytes.size());
			SpoolFormat::FParsedFile Parsed;
			FString Problem;
			ASSERT_TRUE(SpoolFormat::Parse(Shifted.data() + Offset, int64(Image->Bytes.size()), Now, Parsed, Problem)) << Offset << ": " << Problem.ToUTF8();
			EXPECT_EQ(Text(Parsed.Payload), Image->Payload) << Offset;
		}
	}
}
