// The summary manager's life: who this process is, the store directory, orphan ownership, the user
// id in live stores, the orphan pass of Tick and the end of the session in Shutdown.
#include "AnalyticsSessionSummaryManager.h"

#include "SessionSummaryFiles.h"

HOST_DEFINE_LOG_CATEGORY(LogAnalyticsSessionSummary)

namespace
{
	// Orphan groups are looked for at most this often, so the directory is listed rarely.
	constexpr double OrphanCheckIntervalSeconds = 300.0;
	// How long a Shutdown waits while another process of its group ends its part or merges.
	constexpr double GroupLockWaitSeconds = 10.0;

	void FlushToDisk(FAnalyticsPropertyStore& Store)
	{
		Store.Flush(false, FTimespan::MaxValue());
	}
}

const TAnalyticsSessionPropertyName<int32> FAnalyticsSessionSummaryManager::ShutdownTypeCodeProperty{ TEXT("ShutdownTypeCode") };
const TAnalyticsSessionPropertyName<bool> FAnalyticsSessionSummaryManager::IsUserLoggingOutProperty{ TEXT("IsUserLoggingOut") };

const TCHAR* LexToString(EAnalyticsSessionShutdownType Type)
{
	switch (Type)
	{
	case EAnalyticsSessionShutdownType::Shutdown: return TEXT("Shutdown");
	case EAnalyticsSessionShutdownType::Terminated: return TEXT("Terminated");
	case EAnalyticsSessionShutdownType::Debugger: return TEXT("Debugger");
	case EAnalyticsSessionShutdownType::Crashed: return TEXT("Crashed");
	case EAnalyticsSessionShutdownType::AbnormalShutdown: return TEXT("AbnormalShutdown");
	}
	return TEXT("Unknown");
}

FAnalyticsSessionSummaryManager::FAnalyticsSessionSummaryManager(const FString& InProcessName, const FString& InProcessGroupId,
	uint32 InCurrentProcessId, uint32 InPrincipalProcessId, const FString& InUserId, const FString& InAppId,
	const FString& InAppVersion, const FString& InSessionId, const FString& InPropertyStoreDir)
	: ProcessName(InProcessName)
	, ProcessGroupId(SessionSummaryFiles::NormaliseGroupId(InProcessGroupId))
	, UserId(InUserId)
	, AppId(InAppId)
	, AppVersion(InAppVersion)
	, SessionId(InSessionId)
	, CurrentProcessId(InCurrentProcessId)
	, PrincipalProcessId(InPrincipalProcessId)
	, NextOrphanCheckTime(FPlatformTime::Seconds())
	, bIsPrincipalProcess(InCurrentProcessId == InPrincipalProcessId)
{
	ChooseDirectory(InPropertyStoreDir);
	if (bIsPrincipalProcess && !bDirectoryRefused)
	{
		bIsOrphanGroupsOwner = TryTakeOrphanGroupsOwnership(SessionSummaryFiles::OwnerFilePath(PropertyStoreDir, bSharedDirectory), ProcessName, CurrentProcessId);
	}
}

void FAnalyticsSessionSummaryManager::ChooseDirectory(const FString& InPropertyStoreDir)
{
	using SessionSummaryFiles::EDirectoryUse;
	FString Why;
	if (!InPropertyStoreDir.IsEmpty() && IFileManager::Get().DirectoryExists(InPropertyStoreDir))
	{
		const EDirectoryUse Use = SessionSummaryFiles::CheckDirectory(InPropertyStoreDir, Why);
		if (Use != EDirectoryUse::Refused)
		{
			PropertyStoreDir = InPropertyStoreDir;
			bSharedDirectory = Use == EDirectoryUse::Shared;
			return;
		}
		HOST_LOG(LogAnalyticsSessionSummary, Warning, TEXT("Session store directory '%s' not used: %s. The default one is used instead."), *InPropertyStoreDir, *Why);
	}
	PropertyStoreDir = GetDefaultPropertyStoreDir();
	SessionSummaryFiles::MakePrivateDirectory(PropertyStoreDir);
	const EDirectoryUse Use = SessionSummaryFiles::CheckDirectory(PropertyStoreDir, Why);
	bSharedDirectory = Use == EDirectoryUse::Shared;
	bDirectoryRefused = Use == EDirectoryUse::Refused;
	if (bDirectoryRefused)
	{
		HOST_LOG(LogAnalyticsSessionSummary, Warning, TEXT("Default session store directory '%s' not used: %s. No session files are kept."), *PropertyStoreDir, *Why);
	}
}

FAnalyticsSessionSummaryManager::FAnalyticsSessionSummaryManager(const FString& InProcessName, const FString& InProcessGroupId,
	const FString& InUserId, const FString& InAppId, const FString& InAppVersion, const FString& InSessionId, const FString& InPropertyStoreDir)
	: FAnalyticsSessionSummaryManager(InProcessName, InProcessGroupId, FUnixPlatformProcess::GetCurrentProcessId(),
		FUnixPlatformProcess::GetCurrentProcessId(), InUserId, InAppId, InAppVersion, InSessionId, InPropertyStoreDir)
{
}

FAnalyticsSessionSummaryManager::FAnalyticsSessionSummaryManager(const FString& InProcessName, const FString& InProcessGroupId,
	uint32 InPrincipalProcessId, const FString& InPropertyStoreDir)
	: FAnalyticsSessionSummaryManager(InProcessName, InProcessGroupId, FUnixPlatformProcess::GetCurrentProcessId(),
		InPrincipalProcessId, FString(), FString(), FString(), FString(), InPropertyStoreDir)
{
}

FAnalyticsSessionSummaryManager::~FAnalyticsSessionSummaryManager()
{
	if (bIsOrphanGroupsOwner)
	{
		ReleaseOrphanGroupsOwnership(SessionSummaryFiles::OwnerFilePath(PropertyStoreDir, bSharedDirectory), ProcessName, CurrentProcessId);
	}
}

void FAnalyticsSessionSummaryManager::SetSender(TSharedPtr<IAnalyticsSessionSummarySender> InSender)
{
	SummarySender = std::move(InSender);
}

void FAnalyticsSessionSummaryManager::SetUserId(const FString& InUserId)
{
	UserId = InUserId;
	PruneTrackedPropertyStores();
	for (const TWeakPtr<FAnalyticsPropertyStore>& Tracked : TrackedPropertyStores)
	{
		// Pinned for the write: the caller may release its last reference on another thread.
		if (TSharedPtr<FAnalyticsPropertyStore> Store = Tracked.Pin())
		{
			Store->Set(TEXT("Internal.UserId"), UserId, 0);
			FlushToDisk(*Store);
		}
	}
}

void FAnalyticsSessionSummaryManager::Tick()
{
	if (!SummarySender.IsValid() || !bIsOrphanGroupsOwner)
	{
		return;
	}
	const double Now = FPlatformTime::Seconds();
	if (Now <= NextOrphanCheckTime)
	{
		return;
	}
	NextOrphanCheckTime = Now + OrphanCheckIntervalSeconds;

	// The manager's own group waits for Shutdown.
	for (const auto& [GroupId, Group] : GetSessionFiles())
	{
		if (Group.PrincipalProcessId != PrincipalProcessId)
		{
			ProcessSummary(GroupId, Group);
		}
	}
}

void FAnalyticsSessionSummaryManager::Shutdown(bool bDiscard)
{
	NextStoreIndex = 0;
	if (bDiscard)
	{
		const TMap<FString, FProcessGroup> Groups = GetSessionFiles();
		if (const FProcessGroup* Group = Groups.Find(ProcessGroupId))
		{
			CleanupFiles(Group->PropertyFiles, false);
		}
		return;
	}

	// Processes of a group that shut down at the same moment each see the others still running.
	// Under the group's lock each marks its own files ended first, so the last one to take the
	// lock finds every other ended and merges the group, exactly once.
	FUnixSystemWideCriticalSection GroupLock(SessionSummaryFiles::GroupLockName(ProcessGroupId), FTimespan::FromSeconds(GroupLockWaitSeconds));
	const TMap<FString, FProcessGroup> Groups = GetSessionFiles();
	const FProcessGroup* Group = Groups.Find(ProcessGroupId);
	if (!Group)
	{
		return;
	}
	MarkProcessEnded(*Group);
	// Without a sender the files stay for another process of the group or a later orphan pass.
	if (!SummarySender.IsValid())
	{
		return;
	}
	if (!GroupLock.IsValid())
	{
		HOST_LOG(LogAnalyticsSessionSummary, Warning, TEXT("Session group lock not taken: the group is left to its other processes or a later orphan pass."));
		return;
	}
	FPendingSummary Pending;
	const bool bSend = PrepareSummary(ProcessGroupId, *Group, Pending);
	GroupLock.Release();
	if (bSend)
	{
		SummarySender->SendSessionSummary(Pending.UserId, Pending.AppId, Pending.AppVersion, Pending.SessionId, Pending.Properties);
	}
}

void FAnalyticsSessionSummaryManager::MarkProcessEnded(const FProcessGroup& ProcessGroup) const
{
	for (const FPropertyFileInfo& File : ProcessGroup.PropertyFiles)
	{
		FAnalyticsPropertyStore Store;
		if (File.ProcessId == CurrentProcessId && Store.Load(File.Pathname))
		{
			// A store that cannot take the mark only makes the others wait until this process exits.
			if (Store.Set(SessionSummaryFiles::ProcessEndedKey, true) == FAnalyticsPropertyStore::Success)
			{
				FlushToDisk(Store);
			}
		}
	}
}
