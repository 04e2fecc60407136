// The election of the process that owns orphan groups: one principal per process name, recorded in
// the orphan-owner file, which is read and written only under the machine-wide lock. The lock is
// tried once; ownership then lives in the file, not in the lock.
#include "AnalyticsSessionSummaryManager.h"

#include "SessionSummaryFiles.h"

namespace
{
	void FlushToDisk(FAnalyticsPropertyStore& Store)
	{
		Store.Flush(false, FTimespan::MaxValue());
	}
}

bool FAnalyticsSessionSummaryManager::TryTakeOrphanGroupsOwnership(const FString& Path, const FString& InProcessName, uint32 InCurrentProcessId)
{
	FUnixSystemWideCriticalSection Lock(SessionSummaryFiles::OwnerLockName, FTimespan::Zero());
	if (!Lock.IsValid())
	{
		return false;
	}

	FAnalyticsPropertyStore Store;
	if (!IFileManager::Get().FileExists(Path))
	{
		if (!Store.Create(Path, SessionSummaryFiles::OwnerFileCapacity) || Store.Set(InProcessName, InCurrentProcessId) != FAnalyticsPropertyStore::Success)
		{
			return false;
		}
		FlushToDisk(Store);
		return true;
	}

	if (!SessionSummaryFiles::IsOwnFile(Path))
	{
		HOST_LOG(LogAnalyticsSessionSummary, Warning, TEXT("Skipped orphan-owner file '%s': it belongs to another user."), *FPaths::GetCleanFilename(Path));
		return false;
	}
	if (!Store.Load(Path))
	{
		// A file that cannot be read can never name an owner again; the next principal starts afresh.
		Store.Close();
		SessionSummaryFiles::DeletePlain(Path);
		return false;
	}
	// Free when nobody holds the name, or when its holder no longer runs.
	const auto IsFree = [](const uint32* CurrentOwner, const uint32&) {
		return !CurrentOwner || *CurrentOwner == 0 || !FUnixPlatformProcess::IsApplicationRunning(*CurrentOwner);
	};
	if (Store.Set(InProcessName, InCurrentProcessId, IsFree) != FAnalyticsPropertyStore::Success)
	{
		return false;
	}
	FlushToDisk(Store);
	return true;
}

void FAnalyticsSessionSummaryManager::ReleaseOrphanGroupsOwnership(const FString& Path, const FString& InProcessName, uint32 InCurrentProcessId)
{
	if (!IFileManager::Get().FileExists(Path) || !SessionSummaryFiles::IsOwnFile(Path))
	{
		return;
	}
	FUnixSystemWideCriticalSection Lock(SessionSummaryFiles::OwnerLockName, FTimespan::Zero());
	FAnalyticsPropertyStore Store;
	if (!Lock.IsValid() || !Store.Load(Path))
	{
		return;
	}
	const auto IsOurs = [InCurrentProcessId](const uint32* CurrentOwner, const uint32&) {
		return !CurrentOwner || *CurrentOwner == InCurrentProcessId;
	};
	if (Store.Set(InProcessName, 0u, IsOurs) == FAnalyticsPropertyStore::Success)
	{
		FlushToDisk(Store);
	}
}
