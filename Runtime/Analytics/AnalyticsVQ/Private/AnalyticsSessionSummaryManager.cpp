// The summary manager's life: who this process is, the store directory, orphan ownership, the user
// id in live stores, the orphan pass of Tick and the end of the session in Shutdown.
#include "AnalyticsSessionSummaryManager.h"

#include "SessionSummaryFiles.h"

HOST_DEFINE_LOG_CATEGORY(LogAnalyticsSessionSummary)

namespace
{
	// Orphan groups are looked for at most this often, so the directory is listed rarely.
	constexpr double OrphanCheckIntervalSeconds = 300.0;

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
	, ProcessGroupId(InProcessGroupId)
	, UserId(InUserId)
	, AppId(InAppId)
	, AppVersion(InAppVersion)
	, SessionId(InSessionId)
	, CurrentProcessId(InCurrentProcessId)
	, PrincipalProcessId(InPrincipalProcessId)
	, NextOrphanCheckTime(FPlatformTime::Seconds())
	, bIsPrincipalProcess(InCurrentProcessId == InPrincipalProcessId)
{
	IFileManager& FileManager = IFileManager::Get();
	PropertyStoreDir = !InPropertyStoreDir.IsEmpty() && FileManager.DirectoryExists(InPropertyStoreDir) ? InPropertyStoreDir : GetDefaultPropertyStoreDir();
	FileManager.MakeDirectory(PropertyStoreDir, true);
	if (bIsPrincipalProcess)
	{
		bIsOrphanGroupsOwner = TryTakeOrphanGroupsOwnership(PropertyStoreDir, ProcessName, CurrentProcessId);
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
		ReleaseOrphanGroupsOwnership(PropertyStoreDir, ProcessName, CurrentProcessId);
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
	// Without a sender and without discarding, the files stay for a later orphan pass.
	if (SummarySender.IsValid() || bDiscard)
	{
		const TMap<FString, FProcessGroup> Groups = GetSessionFiles();
		if (const FProcessGroup* Group = Groups.Find(ProcessGroupId))
		{
			if (bDiscard)
			{
				CleanupFiles(Group->PropertyFiles, false);
			}
			else
			{
				ProcessSummary(ProcessGroupId, *Group);
			}
		}
	}
	NextStoreIndex = 0;
}
