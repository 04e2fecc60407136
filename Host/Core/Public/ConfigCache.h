// The configuration cache: ini files read once, on first use, and kept as sections of keys,
// each key holding a list of values. GEngineIni names the engine configuration, read from the
// path in the environment variable VQ_ENGINE_INI (empty when unset); any other Filename is read
// as a path. File form: "[Section]" lines, "Key=Value" (sets the key to that one value),
// "+Key=Value" (adds a value, so repeated lines build an array), comment lines starting with
// ';' or '#'. Values may be wrapped in double quotes, which are removed. Section and key names
// ignore case. A file that cannot be read, or a line that cannot be parsed, is logged (Warning)
// and the rest is kept.
//
// Threads: every operation may be called on any thread (one lock). The first use of a file
// blocks on reading it.
#pragma once

#include "Containers.h"
#include "HostString.h"

#include "HostMutex.h"

class HOSTCORE_API FConfigCacheIni
{
public:
	constexpr FConfigCacheIni() = default;
	FConfigCacheIni(const FConfigCacheIni&) = delete;
	FConfigCacheIni& operator=(const FConfigCacheIni&) = delete;

	// The key's first value; false (Value untouched) when the key is absent.
	bool GetString(const TCHAR* Section, const TCHAR* Key, FString& Value, const FString& Filename);
	// The first value as a decimal integer; false (Value untouched) when absent or not an int32.
	bool GetInt(const TCHAR* Section, const TCHAR* Key, int32& Value, const FString& Filename);
	// The first value read as FString::ToBool does; false (Value untouched) when absent.
	bool GetBool(const TCHAR* Section, const TCHAR* Key, bool& Value, const FString& Filename);
	// Replaces Out with every value of the key in order; returns how many (0 when absent).
	int32 GetArray(const TCHAR* Section, const TCHAR* Key, TArray<FString>& Out, const FString& Filename);

	// Set the key to one value or to a list, over what the file holds (for tests and tools;
	// nothing is written to disk).
	void SetString(const TCHAR* Section, const TCHAR* Key, const TCHAR* Value, const FString& Filename);
	void SetInt(const TCHAR* Section, const TCHAR* Key, int32 Value, const FString& Filename);
	void SetBool(const TCHAR* Section, const TCHAR* Key, bool Value, const FString& Filename);
	void SetArray(const TCHAR* Section, const TCHAR* Key, const TArray<FString>& Values, const FString& Filename);

	// Forgets every file and every value set in code; the next use reads the files again
	// (and VQ_ENGINE_INI again).
	void ClearAll();

private:
	struct FFiles;

	// Values of Section/Key in Filename, reading the file first if needed; null when absent.
	TArray<FString>* FindValues(const TCHAR* Section, const TCHAR* Key, const FString& Filename, bool bCreate) REQUIRES(Lock);

	FMutex Lock;
	// Made on first use and never freed, so the cache stays usable during static destruction.
	FFiles* Files GUARDED_BY(Lock) PT_GUARDED_BY(Lock) = nullptr;
};

// The process's configuration cache, usable from static initialisation on.
extern HOSTCORE_API FConfigCacheIni* GConfig;
// The name under which the engine configuration is kept ("Engine").
extern HOSTCORE_API FString GEngineIni;
