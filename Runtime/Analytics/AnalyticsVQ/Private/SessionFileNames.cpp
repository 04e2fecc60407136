// Session file names: the one pattern that lists them, the form a group id takes in them, and the
// rules a group id and a process name must meet before MakeStore turns them into a file name.
#include "SessionSummaryFiles.h"

#include "Guid.h"
#include "Regex.h"

#include <algorithm>

namespace
{
	// Linux refuses a longer name in any directory (NAME_MAX).
	constexpr size_t MaxFileNameBytes = 255;

	const FRegexPattern& FileNamePattern()
	{
		static const FRegexPattern Pattern(FString(TEXT("(^[0-9A-Za-z]+)_([0-9]+)_([0-9]+)(_[0-9]+)?_(.*)")));
		return Pattern;
	}

	bool ParseDecimal(const FString& Digits, uint32& Out)
	{
		uint64 Value = 0;
		for (const TCHAR C : Digits.View())
		{
			Value = Value * 10 + uint64(C - u'0');
			if (Value > 0xFFFFFFFFull)
			{
				return false;
			}
		}
		Out = uint32(Value);
		return !Digits.IsEmpty();
	}

	bool IsAsciiAlphanumeric(const FString& Text)
	{
		const std::u16string_view Units = Text.View();
		return !Units.empty() && std::all_of(Units.begin(), Units.end(), [](TCHAR C) {
			return (C >= u'0' && C <= u'9') || (C >= u'A' && C <= u'Z') || (C >= u'a' && C <= u'z');
		});
	}

	// '/' would leave the directory; '\\' is a separator to the host's path helpers; a NUL would cut
	// the name short at the system call.
	bool HoldsPathBreaker(const FString& Text)
	{
		return Text.View().find_first_of(std::u16string_view(u"/\\\0", 3)) != std::u16string_view::npos;
	}
}

FString SessionSummaryFiles::MakeFileName(const FString& GroupId, uint32 PrincipalProcessId, uint32 ProcessId, int32 StoreIndex, const FString& ProcessName)
{
	return FString::Printf(TEXT("%s_%u_%u_%d_%s"), *GroupId, PrincipalProcessId, ProcessId, StoreIndex, *ProcessName);
}

bool SessionSummaryFiles::ParseFileName(const FString& FileName, FParsedName& Out)
{
	FRegexMatcher Matcher(FileNamePattern(), FileName);
	if (!Matcher.FindNext() || Matcher.GetMatchBeginning() != 0)
	{
		return false;
	}
	Out.GroupId = Matcher.GetCaptureGroup(1);
	Out.ProcessName = Matcher.GetCaptureGroup(5);
	const FString Index = Matcher.GetCaptureGroup(4);
	Out.StoreIndex = 0;
	return ParseDecimal(Matcher.GetCaptureGroup(2), Out.PrincipalProcessId)
		&& ParseDecimal(Matcher.GetCaptureGroup(3), Out.ProcessId)
		&& (Index.IsEmpty() || ParseDecimal(Index.Mid(1), Out.StoreIndex));
}

bool SessionSummaryFiles::HasSessionFileShape(const FString& FileName)
{
	FRegexMatcher Matcher(FileNamePattern(), FileName);
	return Matcher.FindNext() && Matcher.GetMatchBeginning() == 0;
}

FString SessionSummaryFiles::NormaliseGroupId(const FString& GroupId)
{
	// Letters and digits are file names already and stay exactly as given, so the files of ids that
	// always worked keep their names; a GUID written with hyphens is what a caller usually holds.
	FGuid Guid;
	if (IsAsciiAlphanumeric(GroupId) || !FGuid::Parse(GroupId, Guid))
	{
		return GroupId;
	}
	return Guid.ToString(EGuidFormats::Digits);
}

FString SessionSummaryFiles::CheckStoreFileName(const FString& GroupId, const FString& ProcessName, const FString& FileName)
{
	if (!IsAsciiAlphanumeric(GroupId))
	{
		return FString::Printf(TEXT("process group id '%s' is not ASCII letters and digits, nor a GUID"), *GroupId);
	}
	if (HoldsPathBreaker(ProcessName))
	{
		return FString::Printf(TEXT("process name '%s' holds a path separator or a NUL"), *ProcessName);
	}
	if (FileName.ToUTF8().size() > MaxFileNameBytes)
	{
		return FString::Printf(TEXT("file name would be %d bytes long, more than %d"), int32(FileName.ToUTF8().size()), int32(MaxFileNameBytes));
	}
	FParsedName Parsed;
	if (!ParseFileName(FileName, Parsed) || !Parsed.ProcessName.Equals(ProcessName, ESearchCase::CaseSensitive))
	{
		return FString::Printf(TEXT("file name '%s' would not read back as written"), *FileName);
	}
	return FString();
}
