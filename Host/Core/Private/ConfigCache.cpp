/*
 * Serves configuration values by file, section and key, from ini files that are read the first
 * time they are asked for. Lookups and changes go through FindValues, which loads the file if
 * needed; the parser hands HandleLine one entry at a time to fill the nested maps. Setters change
 * only this memory, not the disk. One lock guards the maps, and values are copied in and out while
 * it is held.
 */
#include "ConfigCache.h"
#include "IntegerText.h"
#include "Logging.h"

#include <cstdlib>
#include <ini.h>

HOST_DEFINE_LOG_CATEGORY_STATIC(LogConfig, Log, VeryVerbose)

namespace
{
	FConfigCacheIni GConfigInstance;

	using FConfigSection = TMap<FString, TArray<FString>>;
	using FConfigFile = TMap<FString, FConfigSection>;

	struct FParseContext
	{
		FConfigFile* File;
		const FString* Path;
	};

	// A value wrapped in double quotes loses them; anything else is kept as written.
	FString Unquote(const char* Value)
	{
		FString Text = FString::FromUTF8(Value);
		if (Text.Len() >= 2 && Text[0] == u'"' && Text[Text.Len() - 1] == u'"')
		{
			return Text.Mid(1, Text.Len() - 2);
		}
		return Text;
	}

	// Called by ini_parse for each entry; returning 1 means it was accepted. A plain key drops the
	// values gathered so far and a leading '+' adds one: A=1, +A=2, +A=3 give [1, 2, 3], and a
	// later A=4 leaves [4]. A section that appears twice is merged into one.
	int HandleLine(void* User, const char* Section, const char* Name, const char* Value)
	{
		FParseContext& Context = *static_cast<FParseContext*>(User);
		FConfigSection& Keys = Context.File->FindOrAdd(FString::FromUTF8(Section));
		const bool bAppend = Name[0] == '+';
		const FString Key = FString::FromUTF8(bAppend ? Name + 1 : Name);
		if (Key.IsEmpty())
		{
			HOST_LOG(LogConfig, Warning, TEXT("%s: a key without a name in [%s] is ignored"), **Context.Path, Section);
			return 1;
		}
		TArray<FString>& Values = Keys.FindOrAdd(Key);
		if (!bAppend)
		{
			Values.Reset();
		}
		Values.Add(Unquote(Value ? Value : ""));
		return 1;
	}

	// The parser's settings are process-wide, so they are set before every read: comments only at
	// the start of a line (values may hold ';'), no continuation lines, and no limit on line
	// length (a long line would otherwise be split and misread).
	void ConfigureParser()
	{
		ini_allow_multiline = false;
		ini_allow_inline_comments = false;
		ini_use_stack = false;
		ini_allow_realloc = true;
		ini_max_line = 1 << 24;
		ini_stop_on_first_error = false;
	}

	void ReadFile(const FString& Path, FConfigFile& File)
	{
		if (Path.IsEmpty())
		{
			return;
		}
		ConfigureParser();
		FParseContext Context{ &File, &Path };
		const int Result = ini_parse(Path.ToUTF8().c_str(), &HandleLine, &Context);
		// Negative when the file cannot be opened or memory runs out; otherwise the number of the
		// first bad line, or 0.
		if (Result < 0)
		{
			HOST_LOG(LogConfig, Warning, TEXT("Could not read the configuration file %s"), *Path);
		}
		else if (Result > 0)
		{
			HOST_LOG(LogConfig, Warning, TEXT("%s: line %d cannot be parsed (and maybe later ones); the rest is kept"), *Path, Result);
		}
	}
}

FConfigCacheIni* GConfig = &GConfigInstance;
// A name, not a path: FindValues takes the file behind it from the environment variable
// VQ_ENGINE_INI.
FString GEngineIni = TEXT("Engine");

struct FConfigCacheIni::FFiles
{
	TMap<FString, FConfigFile> ByName;
};

// The caller must hold Lock, and may use the returned pointer only while it does, since another
// call can change the maps. Without bCreate a missing section or key gives null; with it, both are
// added empty.
TArray<FString>* FConfigCacheIni::FindValues(const TCHAR* Section, const TCHAR* Key, const FString& Filename, bool bCreate)
{
	if (!Section || !Key)
	{
		return nullptr;
	}
	if (!Files)
	{
		Files = new FFiles;
	}
	FConfigFile* File = Files->ByName.Find(Filename);
	if (!File)
	{
		// The entry is added before reading, so a file that cannot be read stays as an empty one
		// and is not tried again until ClearAll. Setters load the file too, so their values land
		// on top of it.
		File = &Files->ByName.Add(Filename, FConfigFile());
		const char* EnginePath = std::getenv("VQ_ENGINE_INI");
		ReadFile(Filename == GEngineIni ? FString::FromUTF8(EnginePath ? EnginePath : "") : Filename, *File);
	}
	if (!bCreate)
	{
		FConfigSection* Keys = File->Find(Section);
		return Keys ? Keys->Find(Key) : nullptr;
	}
	return &File->FindOrAdd(Section).FindOrAdd(Key);
}

bool FConfigCacheIni::GetString(const TCHAR* Section, const TCHAR* Key, FString& Value, const FString& Filename)
{
	const FScopeLock Guard(Lock);
	const TArray<FString>* Values = FindValues(Section, Key, Filename, false);
	if (!Values || Values->IsEmpty())
	{
		return false;
	}
	// A key with several values gives its first one; GetArray gives them all.
	Value = (*Values)[0];
	return true;
}

bool FConfigCacheIni::GetInt(const TCHAR* Section, const TCHAR* Key, int32& Value, const FString& Filename)
{
	FString Text;
	if (!GetString(Section, Key, Text, Filename))
	{
		return false;
	}
	if (!ParseInt32(Text.TrimStartAndEnd(), Value))
	{
		HOST_LOG(LogConfig, Warning, TEXT("[%s] %s=%s in %s is not an integer; ignored"), Section, Key, *Text, *Filename);
		return false;
	}
	return true;
}

bool FConfigCacheIni::GetBool(const TCHAR* Section, const TCHAR* Key, bool& Value, const FString& Filename)
{
	FString Text;
	if (!GetString(Section, Key, Text, Filename))
	{
		return false;
	}
	Value = Text.ToBool();
	return true;
}

int32 FConfigCacheIni::GetArray(const TCHAR* Section, const TCHAR* Key, TArray<FString>& Out, const FString& Filename)
{
	const FScopeLock Guard(Lock);
	const TArray<FString>* Values = FindValues(Section, Key, Filename, false);
	Out = Values ? *Values : TArray<FString>();
	return Out.Num();
}

void FConfigCacheIni::SetString(const TCHAR* Section, const TCHAR* Key, const TCHAR* Value, const FString& Filename)
{
	SetArray(Section, Key, TArray<FString>{ FString(Value) }, Filename);
}

void FConfigCacheIni::SetInt(const TCHAR* Section, const TCHAR* Key, int32 Value, const FString& Filename)
{
	SetString(Section, Key, *FString::Printf(TEXT("%d"), Value), Filename);
}

void FConfigCacheIni::SetBool(const TCHAR* Section, const TCHAR* Key, bool Value, const FString& Filename)
{
	SetString(Section, Key, Value ? TEXT("true") : TEXT("false"), Filename);
}

void FConfigCacheIni::SetArray(const TCHAR* Section, const TCHAR* Key, const TArray<FString>& Values, const FString& Filename)
{
	const FScopeLock Guard(Lock);
	if (TArray<FString>* Stored = FindValues(Section, Key, Filename, true))
	{
		*Stored = Values;
	}
}

// Drops values from setters as well as from files; each file is read again at its next use.
void FConfigCacheIni::ClearAll()
{
	const FScopeLock Guard(Lock);
	if (Files)
	{
		Files->ByName.Empty();
	}
}
