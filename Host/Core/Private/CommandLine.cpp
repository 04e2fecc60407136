#include "CommandLine.h"

#include "HostMutex.h"
#include "IntegerText.h"
#include "LogCommands.h"

#include <atomic>
#include <deque>

namespace
{
	struct FCommandLineStore
	{
		FMutex Lock;
		// Every command line ever set, so pointers handed out by Get never dangle.
		std::deque<std::u16string> History GUARDED_BY(Lock);
		std::atomic<const TCHAR*> Current{ nullptr };
	};

	FCommandLineStore& Store()
	{
		// Never destroyed: static destructors of other libraries may still read the command line.
		static FCommandLineStore* Instance = new FCommandLineStore;
		return *Instance;
	}

	bool IsSpace(TCHAR C)
	{
		return C == u' ' || C == u'\t' || C == u'\r' || C == u'\n';
	}

	bool IsWordChar(TCHAR C)
	{
		return (C >= u'a' && C <= u'z') || (C >= u'A' && C <= u'Z') || (C >= u'0' && C <= u'9') || C == u'_';
	}

	// The next whitespace-separated word of Stream from Position, with double-quoted runs kept
	// inside the word (quote characters dropped). Returns false at the end.
	bool NextWord(std::u16string_view Stream, size_t& Position, std::u16string& Word)
	{
		while (Position < Stream.size() && IsSpace(Stream[Position]))
		{
			++Position;
		}
		if (Position >= Stream.size())
		{
			return false;
		}
		Word.clear();
		bool bQuoted = false;
		for (; Position < Stream.size() && (bQuoted || !IsSpace(Stream[Position])); ++Position)
		{
			if (Stream[Position] == u'"')
			{
				bQuoted = !bQuoted;
				continue;
			}
			Word.push_back(Stream[Position]);
		}
		return true;
	}

	// Index just past the first occurrence of Match in Stream that does not continue a word;
	// npos when there is none.
	size_t FindValueStart(std::u16string_view Stream, std::u16string_view Match)
	{
		if (Match.empty() || Match.size() > Stream.size())
		{
			return std::u16string_view::npos;
		}
		for (size_t Index = 0; Index + Match.size() <= Stream.size(); ++Index)
		{
			if (Index > 0 && IsWordChar(Stream[Index - 1]) && IsWordChar(Match.front()))
			{
				continue;
			}
			if (HostChar::Compare(Stream.substr(Index, Match.size()), Match, ESearchCase::IgnoreCase) == 0)
			{
				return Index + Match.size();
			}
		}
		return std::u16string_view::npos;
	}
}

bool FCommandLine::Set(const TCHAR* NewCommandLine)
{
	FCommandLineStore& S = Store();
	{
		const FScopeLock Guard(S.Lock);
		S.History.emplace_back(NewCommandLine ? NewCommandLine : u"");
		S.Current.store(S.History.back().c_str());
	}
	HostLogCommands::ApplyFromCommandLine(Get());
	return true;
}

const TCHAR* FCommandLine::Get()
{
	const TCHAR* Current = Store().Current.load();
	return Current ? Current : u"";
}

bool FParse::Param(const TCHAR* Stream, const TCHAR* Param)
{
	if (!Stream || !Param || !*Param)
	{
		return false;
	}
	const std::u16string_view Name(Param);
	const std::u16string_view Text(Stream);
	std::u16string Word;
	for (size_t Position = 0; NextWord(Text, Position, Word);)
	{
		if (Word.size() == Name.size() + 1 && Word[0] == u'-' &&
			HostChar::Compare(std::u16string_view(Word).substr(1), Name, ESearchCase::IgnoreCase) == 0)
		{
			return true;
		}
	}
	return false;
}

bool FParse::Value(const TCHAR* Stream, const TCHAR* Match, FString& Value, bool bShouldStopOnSeparator)
{
	if (!Stream || !Match)
	{
		return false;
	}
	const std::u16string_view Text(Stream);
	const size_t Start = FindValueStart(Text, Match);
	if (Start == std::u16string_view::npos)
	{
		return false;
	}
	size_t End = Start;
	if (Start < Text.size() && Text[Start] == u'"')
	{
		const size_t Close = Text.find(u'"', Start + 1);
		End = Close == std::u16string_view::npos ? Text.size() : Close;
		Value = FString(Text.substr(Start + 1, End - Start - 1));
		return true;
	}
	// Whitespace always ends an unquoted value, so the next switch is never taken into it;
	// ',' and ')' end it only when asked.
	while (End < Text.size() && !IsSpace(Text[End]) && (!bShouldStopOnSeparator || (Text[End] != u',' && Text[End] != u')')))
	{
		++End;
	}
	Value = FString(Text.substr(Start, End - Start));
	return true;
}

bool FParse::Value(const TCHAR* Stream, const TCHAR* Match, int32& Value)
{
	FString Text;
	if (!FParse::Value(Stream, Match, Text))
	{
		return false;
	}
	return ParseInt32(Text, Value);
}
