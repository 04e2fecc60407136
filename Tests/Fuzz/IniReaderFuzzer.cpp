// Fuzz target: the ini reader. The input, followed by a fixed tail of well-formed lines, is the
// engine ini (VQ_ENGINE_INI) of a freshly cleared configuration cache. Whatever comes before it,
// the tail must read back exactly: a line that cannot be parsed costs only itself. Every section
// and key named in the input is looked up too, and the lookups of one key must agree.
#include "FuzzSupport.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace
{
	constexpr char Tail[] = "\n[FuzzTail]\nProbe=\"a value; with = signs\"\nList=0\n+List=1\n+List=2\n";

	// The lookups of one key agree with each other: GetString gives the first value of GetArray,
	// GetBool and GetInt succeed only with a value to read.
	void CheckKey(const FString& Section, const FString& Key)
	{
		TArray<FString> Values;
		const int32 Count = GConfig->GetArray(*Section, *Key, Values, GEngineIni);
		FUZZ_CHECK(Count == Values.Num(), "GetArray returned %d for %d values", Count, Values.Num());
		FString First;
		const bool bFound = GConfig->GetString(*Section, *Key, First, GEngineIni);
		FUZZ_CHECK(bFound == (Count > 0), "GetString %d with %d values", int(bFound), Count);
		FUZZ_CHECK(!bFound || First.Equals(Values[0], ESearchCase::CaseSensitive), "GetString differs from the first value");
		bool bFlag = false;
		FUZZ_CHECK(GConfig->GetBool(*Section, *Key, bFlag, GEngineIni) == bFound, "GetBool disagrees with GetString");
		int32 Number = 0;
		FUZZ_CHECK(!GConfig->GetInt(*Section, *Key, Number, GEngineIni) || bFound, "GetInt succeeds without a value");
	}

	// Names the input mentions: each "[...]" line's section with each "name=" of any line.
	void CheckNamedKeys(std::string_view Text)
	{
		std::vector<FString> Sections{ FString() };
		std::vector<FString> Keys;
		size_t Start = 0;
		while (Start < Text.size() && Sections.size() + Keys.size() < 64)
		{
			size_t End = Text.find('\n', Start);
			End = End == std::string_view::npos ? Text.size() : End;
			const std::string_view Line = Text.substr(Start, End - Start);
			const size_t Close = Line.find(']');
			if (!Line.empty() && Line[0] == '[' && Close != std::string_view::npos)
			{
				Sections.push_back(FString::FromUTF8(Line.data() + 1, int32(Close - 1)).TrimStartAndEnd());
			}
			else if (const size_t Equals = Line.find('='); Equals != std::string_view::npos)
			{
				const size_t Skip = !Line.empty() && Line[0] == '+' ? 1 : 0;
				Keys.push_back(FString::FromUTF8(Line.data() + Skip, int32(Equals - std::min(Equals, Skip))).TrimStartAndEnd());
			}
			Start = End + 1;
		}
		for (const FString& Section : Sections)
		{
			for (const FString& Key : Keys)
			{
				CheckKey(Section, Key);
			}
		}
	}
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
	FuzzSupport::Initialize();
	setenv("VQ_ENGINE_INI", (FuzzSupport::ScratchDir() + "/Engine.ini").c_str(), 1);
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8* Data, size_t Size)
{
	std::string Content(reinterpret_cast<const char*>(Data), Size);
	Content += Tail;
	FuzzSupport::WriteFile(FuzzSupport::ScratchDir() + "/Engine.ini", reinterpret_cast<const uint8*>(Content.data()), Content.size());
	GConfig->ClearAll();

	FString Probe;
	FUZZ_CHECK(GConfig->GetString(TEXT("FuzzTail"), TEXT("Probe"), Probe, GEngineIni), "the tail's Probe is lost");
	FUZZ_CHECK(Probe.ToUTF8() == "a value; with = signs", "the tail's Probe reads '%s'", Probe.ToUTF8().c_str());
	TArray<FString> List;
	GConfig->GetArray(TEXT("FuzzTail"), TEXT("List"), List, GEngineIni);
	FUZZ_CHECK(List.Num() == 3 && List[0].ToUTF8() == "0" && List[1].ToUTF8() == "1" && List[2].ToUTF8() == "2",
		"the tail's List has %d values", List.Num());

	CheckNamedKeys(std::string_view(reinterpret_cast<const char*>(Data), Size));
	GConfig->ClearAll();
	return 0;
}
