// The file side of the summary manager: making and tracking this process's stores, listing the
// directory into process groups, and deleting or expiring files.
#include "AnalyticsSessionSummaryManager.h"

#include "App.h"
#include "SessionSummaryFiles.h"

#include <tuple>

namespace
{
	// A file untouched for this long (30 days and one more) has outlived any summary pass.
	constexpr double ExpiredFileAgeSeconds = 2678400.0;
}

bool SessionSummaryFiles::DeleteForced(const FString& Path)
{
	return IFileManager::Get().Delete(Path, false, true, true);
}

bool SessionSummaryFiles::DeletePlain(const FString& Path)
{
	return IFileManager::Get().Delete(Path);
}

FString FAnalyticsSessionSummaryManager::GetDefaultPropertyStoreDir()
{
	return FPaths::Combine(FUnixPlatformProcess::UserSettingsDir(), FApp::GetQuorvelProductIdentifier(), TEXT("Common"), TEXT("Analytics"));
}

TSharedPtr<FAnalyticsPropertyStore> FAnalyticsSessionSummaryManager::MakeStore(uint32 InitialCapacity)
{
	if (bDirectoryRefused)
	{
		HOST_LOG(LogAnalyticsSessionSummary, Warning, TEXT("No session store made: no safe store directory."));
		return nullptr;
	}
	// The names become one file name; refuse any that would land elsewhere or never be listed again.
	const FString FileName = SessionSummaryFiles::MakeFileName(ProcessGroupId, PrincipalProcessId, CurrentProcessId, NextStoreIndex, ProcessName);
	const FString Refusal = SessionSummaryFiles::CheckStoreFileName(ProcessGroupId, ProcessName, FileName);
	if (!Refusal.IsEmpty())
	{
		HOST_LOG(LogAnalyticsSessionSummary, Warning, TEXT("No session store made: %s."), *Refusal);
		return nullptr;
	}

	TSharedPtr<FAnalyticsPropertyStore> Store = MakeShared<FAnalyticsPropertyStore>();
	if (!Store->Create(FPaths::Combine(PropertyStoreDir, FileName), InitialCapacity))
	{
		HOST_LOG(LogAnalyticsSessionSummary, Warning, TEXT("No session store made: the file could not be created in the store directory."));
		return nullptr;
	}
	if (bIsPrincipalProcess && NextStoreIndex == 0)
	{
		Store->Set(TEXT("Internal.UserId"), UserId, 0);
		Store->Set(TEXT("Internal.AppId"), AppId, 0);
		Store->Set(TEXT("Internal.AppVersion"), AppVersion, 0);
		Store->Set(TEXT("Internal.SessionId"), SessionId, 0);
	}
	++NextStoreIndex;
	TrackedPropertyStores.Add(TWeakPtr<FAnalyticsPropertyStore>(Store));
	PruneTrackedPropertyStores();
	return Store;
}

void FAnalyticsSessionSummaryManager::PruneTrackedPropertyStores()
{
	for (int32 Index = TrackedPropertyStores.Num() - 1; Index >= 0; --Index)
	{
		if (!TrackedPropertyStores[Index].IsValid())
		{
			TrackedPropertyStores.RemoveAtSwap(Index);
		}
	}
	TrackedPropertyStores.Shrink();
}

TMap<FString, FAnalyticsSessionSummaryManager::FProcessGroup> FAnalyticsSessionSummaryManager::GetSessionFiles() const
{
	struct FListedFile
	{
		uint32 StoreIndex;
		FPropertyFileInfo Info;
	};
	TMap<FString, FProcessGroup> Groups;
	TMap<FString, TArray<FListedFile>> Listed;
	if (bDirectoryRefused)
	{
		return Groups;
	}
	IFileManager::Get().IterateDirectory(PropertyStoreDir, [&](const TCHAR* Path, bool bIsDirectory) {
		SessionSummaryFiles::FParsedName Parsed;
		if (bIsDirectory || !SessionSummaryFiles::ParseFileName(FPaths::GetCleanFilename(Path), Parsed))
		{
			return true;
		}
		if (!Parsed.GroupId.Equals(ProcessGroupId) && !bIsOrphanGroupsOwner)
		{
			return true;
		}
		// A name that is not UTF-8 reaches us altered and the path would name another file, or none.
		if (!IFileManager::Get().FileExists(Path))
		{
			return true;
		}
		if (!SessionSummaryFiles::IsOwnFile(Path))
		{
			if (!WarnedForeignFiles.Contains(Path))
			{
				WarnedForeignFiles.Add(Path);
				HOST_LOG(LogAnalyticsSessionSummary, Warning, TEXT("Skipped session file '%s': it belongs to another user."), *FPaths::GetCleanFilename(Path));
			}
			return true;
		}
		FProcessGroup& Group = Groups.FindOrAdd(Parsed.GroupId);
		Group.PrincipalProcessId = Parsed.PrincipalProcessId;
		if (Parsed.ProcessId == Parsed.PrincipalProcessId)
		{
			Group.PrincipalProcessName = Parsed.ProcessName;
		}
		Listed.FindOrAdd(Parsed.GroupId).Add({ Parsed.StoreIndex, FPropertyFileInfo{ Parsed.ProcessId, Parsed.ProcessName, FString(Path) } });
		return true;
	});

	// Directory listings come in no set order; walking the principal's files first, then process
	// and store index, makes the outcome repeatable when two files hold the same key or differ in
	// their shutdown codes.
	for (auto& [GroupId, Files] : Listed)
	{
		FProcessGroup& Group = *Groups.Find(GroupId);
		auto SortKey = [&Group](const FListedFile& File) {
			return std::make_tuple(File.Info.ProcessId != Group.PrincipalProcessId, File.Info.ProcessId, File.StoreIndex, File.Info.Pathname.View());
		};
		Files.StableSort([&](const FListedFile& X, const FListedFile& Y) { return SortKey(X) < SortKey(Y); });
		for (FListedFile& File : Files)
		{
			Group.PropertyFiles.Add(std::move(File.Info));
		}
	}

	if (bIsOrphanGroupsOwner)
	{
		HOST_CHECKF(bIsPrincipalProcess, TEXT("Only a principal process may own orphan groups."));
		TArray<FString> Dropped;
		for (const auto& [GroupId, Group] : Groups)
		{
			const bool bOtherName = !Group.PrincipalProcessName.IsEmpty() && !Group.PrincipalProcessName.Equals(ProcessName);
			const bool bStillRunning = Group.PrincipalProcessId != PrincipalProcessId && Group.PropertyFiles.ContainsByPredicate(
				[](const FPropertyFileInfo& File) { return FUnixPlatformProcess::IsApplicationRunning(File.ProcessId); });
			if (bOtherName || bStillRunning)
			{
				Dropped.Add(GroupId);
			}
		}
		for (const FString& GroupId : Dropped)
		{
			Groups.Remove(GroupId);
		}
	}
	return Groups;
}

bool FAnalyticsSessionSummaryManager::CleanupFiles(const TArray<FPropertyFileInfo>& Files, bool /*bUnusedFlag*/)
{
	bool bAllDeleted = true;
	IFileManager& FileManager = IFileManager::Get();
	for (const FPropertyFileInfo& File : Files)
	{
		// Another user's file stays (a missing one counts as deleted).
		const bool bForeign = !SessionSummaryFiles::IsOwnFile(File.Pathname) && (FileManager.FileExists(File.Pathname) || FileManager.DirectoryExists(File.Pathname));
		bAllDeleted = !bForeign && SessionSummaryFiles::DeleteForced(File.Pathname) && bAllDeleted;
	}
	return bAllDeleted;
}

void FAnalyticsSessionSummaryManager::CleanupExpiredFiles(const FString& Dir)
{
	const FString Directory = Dir.IsEmpty() ? GetDefaultPropertyStoreDir() : Dir;
	IFileManager& FileManager = IFileManager::Get();
	FString Why;
	if (!FileManager.DirectoryExists(Directory) || SessionSummaryFiles::CheckDirectory(Directory, Why) == SessionSummaryFiles::EDirectoryUse::Refused)
	{
		return;
	}
	FileManager.IterateDirectory(Directory, [](const TCHAR* Path, bool bIsDirectory) {
		// Any group id; numbers too large to use still mark a session file that may expire.
		const bool bSessionFile = !bIsDirectory && SessionSummaryFiles::HasSessionFileShape(FPaths::GetCleanFilename(Path));
		if (bSessionFile && SessionSummaryFiles::IsOwnFile(Path) && SessionSummaryFiles::FileAgeSeconds(Path) > ExpiredFileAgeSeconds)
		{
			SessionSummaryFiles::DeletePlain(Path);
		}
		return true;
	});
}
