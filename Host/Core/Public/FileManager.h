// Files and directories of the local file system (IFileManager) and path text helpers (FPaths).
// Paths are UTF-16 text converted to UTF-8 for the system; '/' separates components. Operations
// report through their results and never throw; a missing file is not an error for Delete.
//
// Threads: every operation may be called from any thread; each one blocks for its system calls.
#pragma once

#include "DateTime.h"
#include "Delegate.h"
#include "HostString.h"

class HOSTCORE_API IFileManager
{
public:
	// The file manager of this platform (process-wide, never destroyed).
	static IFileManager& Get();

	virtual ~IFileManager() = default;

	// True when Path names a regular file (symbolic links followed).
	virtual bool FileExists(const FString& Path) = 0;
	// True when Path names a directory (symbolic links followed).
	virtual bool DirectoryExists(const FString& Path) = 0;
	// Makes the directory (and its missing parents when bTree); true when it exists afterwards.
	virtual bool MakeDirectory(const FString& Path, bool bTree = false) = 0;
	// Calls Visitor with the full path of every entry directly inside Directory ("." and ".."
	// excluded) and whether it is a directory, until the visitor returns false. Returns false when
	// the directory cannot be read or the visitor stopped early.
	virtual bool IterateDirectory(const FString& Directory, TFunction<bool(const TCHAR* Path, bool bIsDirectory)> Visitor) = 0;
	// Seconds since Path was last modified, measured against FDateTime::UtcNow() (so the host test
	// clock moves it); -1 when the file cannot be read.
	virtual double GetFileAgeSeconds(const FString& Path) = 0;
	// The last modification time of Path; FDateTime(0) when it cannot be read.
	virtual FDateTime GetTimeStamp(const FString& Path) = 0;
	// Sets the last modification (and access) time of Path; false when that fails.
	virtual bool SetTimeStamp(const FString& Path, FDateTime Timestamp) = 0;
	// Deletes the file Path. A missing file gives true unless bRequireExists. A read-only file is
	// kept (false) unless bEvenReadOnly. Failures are logged as warnings unless bQuiet. Never
	// deletes a directory.
	virtual bool Delete(const FString& Path, bool bRequireExists = false, bool bEvenReadOnly = false, bool bQuiet = false) = 0;
};

struct HOSTCORE_API FPaths
{
	// The part of Path after its last '/' or '\\' (the whole text when it has neither).
	static FString GetCleanFilename(const FString& Path);
	// The part of Path before its last '/' or '\\' (empty when it has neither).
	static FString GetPath(const FString& Path);

	// Joins the parts as path components with exactly one '/' between non-empty neighbours.
	template <typename... PartTypes>
	static FString Combine(const FString& First, const PartTypes&... Rest)
	{
		FString Result(First);
		(AppendComponent(Result, FString(Rest)), ...);
		return Result;
	}

private:
	static void AppendComponent(FString& Path, const FString& Part) { Path.PathAppend(*Part, Part.Len()); }
};
