#include "LogCommands.h"

#include "CommandLine.h"
#include "Containers.h"
#include "HostMutex.h"

#include <cstdlib>
#include <optional>
#include <vector>

namespace
{
	struct FRegistry
	{
		FMutex Lock;
		std::vector<FLogCategoryBase*> Categories GUARDED_BY(Lock);
		// Levels asked for by name, kept for categories registered later. Names are compared
		// ignoring case, so a TMap with FString keys does.
		TMap<FString, ELogVerbosity::Type> Commands GUARDED_BY(Lock);
	};

	FRegistry& Registry()
	{
		// Never destroyed: categories of other libraries unregister during static destruction.
		static FRegistry* Instance = new FRegistry;
		return *Instance;
	}

	std::optional<ELogVerbosity::Type> ParseVerbosity(const FString& Word)
	{
		if (Word.Equals(TEXT("Off")))
		{
			return ELogVerbosity::NoLogging;
		}
		if (Word.Equals(TEXT("All")))
		{
			return ELogVerbosity::All;
		}
		for (int32 Level = ELogVerbosity::NoLogging; Level <= ELogVerbosity::VeryVerbose; ++Level)
		{
			if (Word.Equals(ELogVerbosity::ToString(ELogVerbosity::Type(Level))))
			{
				return ELogVerbosity::Type(Level);
			}
		}
		return std::nullopt;
	}

	// The non-empty pieces of Text between the units that IsSeparator accepts.
	template <typename SeparatorType>
	TArray<FString> Pieces(const FString& Text, SeparatorType IsSeparator)
	{
		TArray<FString> Out;
		FString Piece;
		for (int32 Index = 0; Index <= Text.Len(); ++Index)
		{
			if (Index < Text.Len() && !IsSeparator(Text[Index]))
			{
				Piece.AppendChar(Text[Index]);
				continue;
			}
			if (!Piece.IsEmpty())
			{
				Out.Add(Piece);
				Piece.Empty();
			}
		}
		return Out;
	}

	// Applies one "Category Verbosity" entry; false when it is not one.
	bool ApplyEntry(const FString& Entry)
	{
		const TArray<FString> Parts = Pieces(Entry, [](TCHAR C) { return C == ' ' || C == '\t'; });
		const std::optional<ELogVerbosity::Type> Level = Parts.Num() == 2 ? ParseVerbosity(Parts[1]) : std::nullopt;
		if (!Level)
		{
			return Parts.IsEmpty();
		}
		FRegistry& R = Registry();
		const FScopeLock Guard(R.Lock);
		R.Commands.Add(Parts[0], *Level);
		for (FLogCategoryBase* Category : R.Categories)
		{
			if (Category->GetCategoryName() == Parts[0])
			{
				Category->SetVerbosity(*Level);
			}
		}
		return true;
	}

	void ApplyFromEnvironment()
	{
		if (const char* Commands = std::getenv("AVQ_LOGCMDS"))
		{
			HostLog::ApplyVerbosityCommands(FString::FromUTF8(Commands));
		}
	}
}

void HostLog::ApplyVerbosityCommands(const FString& Commands)
{
	for (const FString& Entry : Pieces(Commands, [](TCHAR C) { return C == ','; }))
	{
		if (!ApplyEntry(Entry))
		{
			HOST_LOG(LogHost, Warning, TEXT("Ignoring the log command '%s': it is not a category and a verbosity."), *Entry.TrimStartAndEnd());
		}
	}
}

void HostLogCommands::Register(FLogCategoryBase& Category)
{
	FRegistry& R = Registry();
	{
		const FScopeLock Guard(R.Lock);
		R.Categories.push_back(&Category);
		if (const ELogVerbosity::Type* Level = R.Commands.Find(Category.GetCategoryName()))
		{
			Category.SetVerbosity(*Level);
		}
	}
	// With the first category: the environment's commands then wait for every later one.
	static std::once_flag EnvironmentRead;
	std::call_once(EnvironmentRead, ApplyFromEnvironment);
}

void HostLogCommands::Unregister(FLogCategoryBase& Category)
{
	FRegistry& R = Registry();
	const FScopeLock Guard(R.Lock);
	std::erase(R.Categories, &Category);
}

void HostLogCommands::ApplyFromCommandLine(const TCHAR* CommandLine)
{
	FString Commands;
	if (FParse::Value(CommandLine, TEXT("LogCmds="), Commands, false))
	{
		HostLog::ApplyVerbosityCommands(Commands);
	}
}
