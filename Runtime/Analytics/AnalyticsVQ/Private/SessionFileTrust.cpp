// Whose files a summary may touch: the checks on the store directory and on each file in it, the
// private default directory, the per-user owner file of a shared directory, and file ages that a
// clock set ahead at writing time cannot make negative.
#include "SessionSummaryFiles.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
	bool StatPath(const FString& Path, struct stat& Info, bool bFollow)
	{
		const std::string Native = Path.ToUTF8();
		return !Native.empty() && (bFollow ? stat(Native.c_str(), &Info) : lstat(Native.c_str(), &Info)) == 0;
	}
}

FString SessionSummaryFiles::GroupLockName(const FString& GroupId)
{
	// Group ids match without regard to case, so their lock must too.
	return FString(TEXT("ZR_AnalyticsSessionSummaryManager_Group_")) + GroupId.ToUpper();
}

SessionSummaryFiles::EDirectoryUse SessionSummaryFiles::CheckDirectory(const FString& Dir, FString& OutWhy)
{
	struct stat Info;
	if (!StatPath(Dir, Info, true) || !S_ISDIR(Info.st_mode))
	{
		OutWhy = TEXT("it is not a directory that can be read");
		return EDirectoryUse::Refused;
	}
	// Another owner may delete or replace any file in its directory, sticky or not.
	if (Info.st_uid != geteuid() && Info.st_uid != 0)
	{
		OutWhy = TEXT("it belongs to another user");
		return EDirectoryUse::Refused;
	}
	if ((Info.st_mode & (S_IWGRP | S_IWOTH)) == 0)
	{
		return EDirectoryUse::Private;
	}
	if ((Info.st_mode & S_ISVTX) == 0)
	{
		OutWhy = TEXT("other users may write it and it is not sticky");
		return EDirectoryUse::Refused;
	}
	return EDirectoryUse::Shared;
}

bool SessionSummaryFiles::MakePrivateDirectory(const FString& Dir)
{
	IFileManager& FileManager = IFileManager::Get();
	if (FileManager.DirectoryExists(Dir))
	{
		return true;
	}
	FileManager.MakeDirectory(FPaths::GetPath(Dir), true);
	const std::string Native = Dir.ToUTF8();
	return (mkdir(Native.c_str(), 0700) == 0 || errno == EEXIST) && FileManager.DirectoryExists(Dir);
}

bool SessionSummaryFiles::IsOwnFile(const FString& Path)
{
	struct stat Info;
	return StatPath(Path, Info, false) && !S_ISDIR(Info.st_mode) && Info.st_uid == geteuid();
}

FString SessionSummaryFiles::OwnerFilePath(const FString& Dir, bool bShared)
{
	// A '-' keeps the name out of the session file pattern, as the bare name is.
	const FString Name = bShared ? FString::Printf(TEXT("%s-%u"), OwnerFileName, unsigned(geteuid())) : FString(OwnerFileName);
	return FPaths::Combine(Dir, Name);
}

double SessionSummaryFiles::FileAgeSeconds(const FString& Path)
{
	IFileManager& FileManager = IFileManager::Get();
	const FDateTime Stamp = FileManager.GetTimeStamp(Path);
	if (Stamp.GetTicks() == 0)
	{
		return -1.0;
	}
	const FDateTime Now = FDateTime::UtcNow();
	if (Stamp > Now)
	{
		// When the file cannot be re-dated (read-only), it still counts as fresh in this pass.
		FileManager.SetTimeStamp(Path, Now);
		return 0.0;
	}
	return double((Now - Stamp).GetTicks()) / 10000000.0;
}
