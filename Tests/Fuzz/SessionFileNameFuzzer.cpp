// Fuzz target: the session file-name pattern and the grouping of a directory's files. The input is
// a list of file names separated by '/'. Each name, read as UTF-8 and again as raw UTF-16 units,
// is matched with the pattern "(^[0-9A-Za-z]+)_([0-9]+)_([0-9]+)(_[0-9]+)?_(.*)" and every group
// must span what the grammar gives. The names that can be files are then made in an empty
// directory, and a subsidiary's GetSessionFiles must list exactly the session files of its group,
// each once, in the documented order, under a path that names the file.
#include "AnalyticsSessionSummaryManager.h"
#include "FuzzSupport.h"

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace
{
	const TCHAR* const FileNamePattern = TEXT("(^[0-9A-Za-z]+)_([0-9]+)_([0-9]+)(_[0-9]+)?_(.*)");

	// The spans of the five groups as the grammar defines them (-1 for a group that takes no part).
	struct FExpectedMatch
	{
		bool bMatch = false;
		int32 Begin[6] = { -1, -1, -1, -1, -1, -1 };
		int32 End[6] = { -1, -1, -1, -1, -1, -1 };
	};

	bool IsDigit(char16_t C) { return C >= u'0' && C <= u'9'; }
	bool IsAlnum(char16_t C) { return IsDigit(C) || (C >= u'A' && C <= u'Z') || (C >= u'a' && C <= u'z'); }

	// Each run is followed by '_' or the match fails, and no shorter run is, so the greedy
	// groups have one answer and no backtracking is needed to find it.
	FExpectedMatch ExpectedMatch(std::u16string_view Text)
	{
		FExpectedMatch Match;
		const int32 Length = int32(Text.size());
		auto RunEnd = [&](int32 From, bool (*Accept)(char16_t)) {
			while (From < Length && Accept(Text[size_t(From)]))
			{
				++From;
			}
			return From;
		};
		auto Underscore = [&](int32 At) { return At < Length && Text[size_t(At)] == u'_'; };
		int32 At = 0;
		for (int32 Group = 1; Group <= 3; ++Group)
		{
			const int32 Start = Group == 1 ? 0 : At + 1;
			const int32 End = RunEnd(Start, Group == 1 ? &IsAlnum : &IsDigit);
			if (End == Start || !Underscore(End))
			{
				return Match;
			}
			Match.Begin[Group] = Start;
			Match.End[Group] = End;
			At = End;
		}
		const int32 IndexEnd = RunEnd(At + 1, &IsDigit);
		if (IndexEnd > At + 1 && Underscore(IndexEnd))
		{
			Match.Begin[4] = At;
			Match.End[4] = IndexEnd;
			At = IndexEnd;
		}
		// '.' takes anything but a line terminator: LF, CR, U+2028 and U+2029.
		auto IsLineTerminator = [](char16_t C) { return C == u'\n' || C == u'\r' || C == 0x2028 || C == 0x2029; };
		int32 NameEnd = At + 1;
		while (NameEnd < Length && !IsLineTerminator(Text[size_t(NameEnd)]))
		{
			++NameEnd;
		}
		Match.Begin[5] = At + 1;
		Match.End[5] = NameEnd;
		Match.Begin[0] = 0;
		Match.End[0] = NameEnd;
		Match.bMatch = true;
		return Match;
	}

	void CheckPattern(const FRegexPattern& Pattern, const FString& Text)
	{
		const FExpectedMatch Expected = ExpectedMatch(Text.View());
		FRegexMatcher Matcher(Pattern, Text);
		FUZZ_CHECK(Matcher.FindNext() == Expected.bMatch, "match found: %d, expected %d", int(!Expected.bMatch), int(Expected.bMatch));
		if (!Expected.bMatch)
		{
			return;
		}
		for (int32 Group = 0; Group <= 5; ++Group)
		{
			const int32 Begin = Matcher.GetCaptureGroupBeginning(Group);
			const int32 End = Matcher.GetCaptureGroupEnding(Group);
			FUZZ_CHECK(Begin == Expected.Begin[Group] && End == Expected.End[Group], "group %d spans [%d, %d), expected [%d, %d)",
				Group, Begin, End, Expected.Begin[Group], Expected.End[Group]);
			const FString Captured = Matcher.GetCaptureGroup(Group);
			FUZZ_CHECK(Begin < 0 ? Captured.IsEmpty() : Captured.Equals(Text.Mid(Begin, End - Begin), ESearchCase::CaseSensitive), "group %d text", Group);
		}
		FUZZ_CHECK(!Matcher.FindNext(), "a second match of an anchored pattern");
	}

	uint64 Decimal(std::u16string_view Digits)
	{
		uint64 Value = 0;
		for (const char16_t C : Digits)
		{
			Value = std::min<uint64>(Value * 10 + uint64(C - u'0'), uint64(1) << 40);
		}
		return Value;
	}

	// A session file the listing must report, with the key it is ordered by.
	struct FExpectedFile
	{
		FString Pathname;
		uint32 ProcessId;
		uint32 StoreIndex;
		FString ProcessName;
		// A name the module never makes and that host paths cannot carry exactly (not UTF-8, or
		// holding a backslash, a separator to the path helpers): the listing may leave it out, or
		// list it under a path that still names the file.
		bool bOptional;
	};

	// The file's entry when RawName is a session file of Group; numbers past 32 bits make it none.
	bool ExpectedFile(const FString& Dir, const std::string& RawName, const FString& Group, FExpectedFile& Out)
	{
		const FString Name = FString::FromUTF8(RawName.data(), int32(RawName.size()));
		if (RawName.find('\\') != std::string::npos)
		{
			// The path helpers read the part after the last backslash as the file name.
			Out = { FPaths::Combine(Dir, Name), 0, 0, FString(), true };
			return true;
		}
		const FExpectedMatch Match = ExpectedMatch(Name.View());
		if (!Match.bMatch)
		{
			return false;
		}
		auto Field = [&](int32 Index) { return Name.View().substr(size_t(Match.Begin[Index]), size_t(Match.End[Index] - Match.Begin[Index])); };
		const uint64 Principal = Decimal(Field(2));
		const uint64 Process = Decimal(Field(3));
		const uint64 StoreIndex = Match.Begin[4] < 0 ? 0 : Decimal(Field(4).substr(1));
		if (Principal > 0xFFFFFFFFull || Process > 0xFFFFFFFFull || StoreIndex > 0xFFFFFFFFull || !FString(Field(1)).Equals(Group))
		{
			return false;
		}
		Out = { FPaths::Combine(Dir, Name), uint32(Process), uint32(StoreIndex), FString(Field(5)), !FuzzSupport::IsValidUtf8(RawName) };
		return true;
	}

	// Makes each name that can be a file, once, in an emptied directory; returns the names made.
	std::vector<std::string> MakeFiles(const std::string& Dir, const std::vector<std::string>& Names)
	{
		std::error_code Error;
		std::filesystem::remove_all(Dir, Error);
		std::filesystem::create_directory(Dir, Error);
		std::vector<std::string> Made;
		for (const std::string& Name : Names)
		{
			if (Name.empty() || Name == "." || Name == ".." || Name.size() > 255 || Name.find('\0') != std::string::npos)
			{
				continue;
			}
			const int File = open((Dir + "/" + Name).c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
			if (File >= 0)
			{
				close(File);
				Made.push_back(Name);
			}
		}
		return Made;
	}

	// The group id of the first session file made, so that most inputs list something.
	FString FirstGroupId(const std::vector<std::string>& Made)
	{
		for (const std::string& Name : Made)
		{
			const FString Text = FString::FromUTF8(Name.data(), int32(Name.size()));
			if (const FExpectedMatch Match = ExpectedMatch(Text.View()); Match.bMatch)
			{
				return Text.Mid(Match.Begin[1], Match.End[1] - Match.Begin[1]);
			}
		}
		return TEXT("FuzzGroup");
	}

	// Each listed file is an expected one, under a path that names it; every required file is
	// listed once; and the files keep the principal, process, index order.
	void CheckListedGroup(const FAnalyticsSessionSummaryManager::FProcessGroup& Listed, std::vector<FExpectedFile> Expected)
	{
		using FOrder = std::tuple<bool, uint32, uint32, std::u16string>;
		std::vector<FOrder> Order;
		std::vector<std::u16string> Seen;
		for (const FAnalyticsSessionSummaryManager::FPropertyFileInfo& Info : Listed.PropertyFiles)
		{
			const std::string Path = Info.Pathname.ToUTF8();
			FUZZ_CHECK(IFileManager::Get().FileExists(Info.Pathname), "'%s' is listed under a path that names no file", Path.c_str());
			FUZZ_CHECK(std::find(Seen.begin(), Seen.end(), Info.Pathname.View()) == Seen.end(), "'%s' is listed twice", Path.c_str());
			Seen.emplace_back(Info.Pathname.View());
			auto Found = std::find_if(Expected.begin(), Expected.end(), [&Info](const FExpectedFile& File) {
				return File.Pathname.Equals(Info.Pathname, ESearchCase::CaseSensitive);
			});
			const bool bExact = Found != Expected.end();
			if (!bExact)
			{
				Found = std::find_if(Expected.begin(), Expected.end(), [](const FExpectedFile& File) { return File.bOptional; });
			}
			FUZZ_CHECK(Found != Expected.end(), "'%s' listed but not expected", Path.c_str());
			FUZZ_CHECK(Found->bOptional || (Found->ProcessId == Info.ProcessId && Found->ProcessName.Equals(Info.ProcessName, ESearchCase::CaseSensitive)),
				"'%s' listed as process %u '%s'", Path.c_str(), Info.ProcessId, Info.ProcessName.ToUTF8().c_str());
			if (bExact && !Found->bOptional)
			{
				// Files of unknown index (the optional ones, even when listed under their own path)
				// are left out; the rest must keep their relative order.
				Order.emplace_back(Info.ProcessId != Listed.PrincipalProcessId, Info.ProcessId, Found->StoreIndex, std::u16string(Info.Pathname.View()));
			}
			Expected.erase(Found);
		}
		FUZZ_CHECK(std::none_of(Expected.begin(), Expected.end(), [](const FExpectedFile& File) { return !File.bOptional; }),
			"%zu session files of the group are not listed", Expected.size());
		FUZZ_CHECK(std::is_sorted(Order.begin(), Order.end()), "the group's files are not in principal, process, index order");
	}

	void CheckGrouping(const std::vector<std::string>& Names)
	{
		const std::string NativeDir = FuzzSupport::ScratchDir() + "/sessions";
		const FString Dir = FString::FromUTF8(NativeDir.c_str());
		const std::vector<std::string> Made = MakeFiles(NativeDir, Names);
		const FString Group = FirstGroupId(Made);
		std::vector<FExpectedFile> Expected;
		for (const std::string& Name : Made)
		{
			if (FExpectedFile File; ExpectedFile(Dir, Name, Group, File))
			{
				Expected.push_back(std::move(File));
			}
		}

		// Process id 1 is never this process, so the manager is a subsidiary and owns no orphans.
		const FAnalyticsSessionSummaryManager Manager(TEXT("FuzzProcess"), Group, 1, Dir);
		const TMap<FString, FAnalyticsSessionSummaryManager::FProcessGroup> Groups = Manager.GetSessionFiles();
		const bool bRequired = std::any_of(Expected.begin(), Expected.end(), [](const FExpectedFile& File) { return !File.bOptional; });
		const FAnalyticsSessionSummaryManager::FProcessGroup* Listed = Groups.Find(Group);
		FUZZ_CHECK(Groups.Num() == (Listed ? 1 : 0) && (Listed || !bRequired), "%d groups listed, %zu files expected", Groups.Num(), Expected.size());
		if (Listed)
		{
			CheckListedGroup(*Listed, std::move(Expected));
		}
	}
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
	FuzzSupport::Initialize();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8* Data, size_t Size)
{
	static const FRegexPattern Pattern{ FString(FileNamePattern) };
	FUZZ_CHECK(Pattern.IsValid(), "the file-name pattern does not compile");

	const std::string_view Input(reinterpret_cast<const char*>(Data), Size);
	std::vector<std::string> Names;
	for (size_t Start = 0; Start <= Input.size() && Names.size() < 32;)
	{
		const size_t End = std::min(Input.find('/', Start), Input.size());
		Names.emplace_back(Input.substr(Start, End - Start));
		Start = End + 1;
	}
	for (const std::string& Name : Names)
	{
		CheckPattern(Pattern, FString::FromUTF8(Name.data(), int32(Name.size())));
		std::u16string Units;
		for (size_t Index = 0; Index + 1 < Name.size(); Index += 2)
		{
			Units.push_back(char16_t(uint8(Name[Index]) | (uint8(Name[Index + 1]) << 8)));
		}
		CheckPattern(Pattern, FString(std::move(Units)));
	}
	CheckGrouping(Names);
	return 0;
}
