// Summarising one process group: whether it may be sent yet, the merge of its stores into one list
// of attributes (key collisions, reserved keys, internal keys), the attributes the manager adds,
// the session identity, and the deletion of the group's files before the sender is called, all
// under the group's machine-wide lock.
#include "AnalyticsSessionSummaryManager.h"

#include "SessionSummaryFiles.h"

namespace
{
	// A foreign group is left alone while any of its files changed within the last hour.
	constexpr double QuietSeconds = 3600.0;
	// A foreign group whose principal file is older than this is deleted without a summary.
	constexpr double AbandonedSeconds = 2592000.0;

	const TCHAR* const InternalPrefix = TEXT("Internal.");
	const TCHAR* const WasProcessedKey = TEXT("Internal.WasProcessed");

	// Keys that the manager writes itself; a store's key of that name is renamed.
	bool IsReservedKey(const FString& Key)
	{
		static const TSet<FString> Reserved = { TEXT("ShutdownType"), TEXT("DelayedSend"), TEXT("SentFrom"), TEXT("MissingDataFrom") };
		return Reserved.Contains(Key);
	}

	FString MakeUniqueKey(const FString& Key, const FString& ProcessName, const TSet<FString>& SeenKeys, const TCHAR* Reason)
	{
		FString Candidate;
		for (int32 Suffix = 1;; ++Suffix)
		{
			Candidate = FString::Printf(TEXT("%s_%d"), *Key, Suffix);
			if (!SeenKeys.Contains(Candidate))
			{
				break;
			}
		}
		HOST_LOG(LogAnalyticsSessionSummary, Warning, TEXT("Renamed key '%s' from process '%s' as '%s'. Reason: %s"), *Key, *ProcessName, *Candidate, Reason);
		return Candidate;
	}

	// True when every file of ProcessId carries the mark that its Shutdown has run.
	bool HasEnded(const FAnalyticsSessionSummaryManager::FProcessGroup& Group, uint32 ProcessId)
	{
		for (const FAnalyticsSessionSummaryManager::FPropertyFileInfo& File : Group.PropertyFiles)
		{
			FAnalyticsPropertyStore Store;
			if (File.ProcessId == ProcessId && !(Store.Load(File.Pathname) && Store.Contains(SessionSummaryFiles::ProcessEndedKey)))
			{
				return false;
			}
		}
		return true;
	}

	const FAnalyticsEventAttribute* FindAttribute(const TArray<FAnalyticsEventAttribute>& Attributes, const TCHAR* Name)
	{
		return Attributes.FindByPredicate([Name](const FAnalyticsEventAttribute& Attribute) { return Attribute.GetName() == Name; });
	}

	// The merge state across the files of one group.
	struct FMerge
	{
		TArray<FAnalyticsEventAttribute>& Summary;
		TArray<FAnalyticsEventAttribute>& Internal;
		TSet<FString> SeenKeys;

		void Add(FAnalyticsEventAttribute&& Attribute, const FString& ProcessName)
		{
			const FString& Key = Attribute.GetName();
			if (Key.StartsWith(InternalPrefix))
			{
				SeenKeys.Add(Key);
				Internal.Add(std::move(Attribute));
				return;
			}
			const TCHAR* Reason = IsReservedKey(Key) ? TEXT("Key name is reserved.")
				: SeenKeys.Contains(Key) ? TEXT("Key collision between processes of a group.") : nullptr;
			if (!Reason)
			{
				SeenKeys.Add(Key);
				Summary.Add(std::move(Attribute));
				return;
			}
			// A renamed value keeps its text but travels as a string.
			const FString NewKey = MakeUniqueKey(Key, ProcessName, SeenKeys, Reason);
			SeenKeys.Add(NewKey);
			Summary.Add(FAnalyticsEventAttribute(NewKey, Attribute.GetValue()));
		}
	};
}

FAnalyticsSessionSummaryManager::EGroupReadiness FAnalyticsSessionSummaryManager::CheckGroupReadiness(const FString& InProcessGroupId, const FProcessGroup& ProcessGroup) const
{
	for (const FPropertyFileInfo& File : ProcessGroup.PropertyFiles)
	{
		if (File.ProcessId != CurrentProcessId && FUnixPlatformProcess::IsApplicationRunning(File.ProcessId) && !HasEnded(ProcessGroup, File.ProcessId))
		{
			return EGroupReadiness::Wait;
		}
	}
	if (InProcessGroupId.Equals(ProcessGroupId))
	{
		return EGroupReadiness::Merge;
	}

	HOST_CHECKF(bIsOrphanGroupsOwner, TEXT("Should not process summary of other process group if this wasn't allowed in first place."));
	for (const FPropertyFileInfo& File : ProcessGroup.PropertyFiles)
	{
		// A file dated ahead comes back as just written: it waits, and its age starts now.
		const double Age = SessionSummaryFiles::FileAgeSeconds(File.Pathname);
		if (Age >= 0.0 && Age <= QuietSeconds)
		{
			return EGroupReadiness::Wait;
		}
		if (File.ProcessId == ProcessGroup.PrincipalProcessId && Age > AbandonedSeconds)
		{
			return EGroupReadiness::Drop;
		}
	}
	// Without the principal's file the session's identity is unknown.
	return ProcessGroup.PrincipalProcessName.IsEmpty() ? EGroupReadiness::Drop : EGroupReadiness::Merge;
}

void FAnalyticsSessionSummaryManager::ProcessSummary(const FString& InProcessGroupId, const FProcessGroup& ProcessGroup)
{
	HOST_CHECKF(SummarySender.IsValid(), TEXT("A session summary needs a sender."));
	// Busy: a process of the group is ending its part or merging it; a later pass looks again.
	FUnixSystemWideCriticalSection GroupLock(SessionSummaryFiles::GroupLockName(InProcessGroupId), FTimespan::Zero());
	FPendingSummary Pending;
	if (!GroupLock.IsValid() || !PrepareSummary(InProcessGroupId, ProcessGroup, Pending))
	{
		return;
	}
	GroupLock.Release();
	SummarySender->SendSessionSummary(Pending.UserId, Pending.AppId, Pending.AppVersion, Pending.SessionId, Pending.Properties);
}

bool FAnalyticsSessionSummaryManager::PrepareSummary(const FString& InProcessGroupId, const FProcessGroup& ProcessGroup, FPendingSummary& Out)
{
	if (StuckGroupIds.Contains(InProcessGroupId))
	{
		return false;
	}
	const EGroupReadiness Readiness = CheckGroupReadiness(InProcessGroupId, ProcessGroup);
	if (Readiness == EGroupReadiness::Wait)
	{
		return false;
	}
	TArray<FAnalyticsEventAttribute> InternalProperties;
	bool bAllMarked = false;
	if (Readiness == EGroupReadiness::Drop || !MergeGroup(InProcessGroupId, ProcessGroup, Out.Properties, InternalProperties, bAllMarked))
	{
		// A group already merged or unreadable carries nothing to send again, whatever its marks.
		RemoveGroupFiles(InProcessGroupId, ProcessGroup, true);
		return false;
	}

	// The files go first, so a crash while sending can never lead to a second summary.
	RemoveGroupFiles(InProcessGroupId, ProcessGroup, bAllMarked);
	if (bIsPrincipalProcess && InProcessGroupId.Equals(ProcessGroupId))
	{
		Out.UserId = UserId;
		Out.AppId = AppId;
		Out.AppVersion = AppVersion;
		Out.SessionId = SessionId;
		return true;
	}
	const FAnalyticsEventAttribute* StoredUserId = FindAttribute(InternalProperties, TEXT("Internal.UserId"));
	const FAnalyticsEventAttribute* StoredAppId = FindAttribute(InternalProperties, TEXT("Internal.AppId"));
	const FAnalyticsEventAttribute* StoredAppVersion = FindAttribute(InternalProperties, TEXT("Internal.AppVersion"));
	const FAnalyticsEventAttribute* StoredSessionId = FindAttribute(InternalProperties, TEXT("Internal.SessionId"));
	if (!StoredUserId || !StoredAppId || !StoredAppVersion || !StoredSessionId)
	{
		return false;
	}
	Out.UserId = StoredUserId->GetValue();
	Out.AppId = StoredAppId->GetValue();
	Out.AppVersion = StoredAppVersion->GetValue();
	Out.SessionId = StoredSessionId->GetValue();
	return true;
}

void FAnalyticsSessionSummaryManager::RemoveGroupFiles(const FString& InProcessGroupId, const FProcessGroup& ProcessGroup, bool bAllMarked)
{
	if (CleanupFiles(ProcessGroup.PropertyFiles, false))
	{
		return;
	}
	// Marked files tell every other process that the group was merged; unmarked ones would be
	// merged again by the next process that owns orphans, but never again by this one.
	StuckGroupIds.Add(InProcessGroupId);
	const FString FileName = ProcessGroup.PropertyFiles.IsEmpty() ? FString() : FPaths::GetCleanFilename(ProcessGroup.PropertyFiles[0].Pathname);
	HOST_LOG(LogAnalyticsSessionSummary, Warning, TEXT("Session files of '%s' could not be deleted%s; this process skips the group from now on."),
		*FileName, bAllMarked ? TEXT("") : TEXT(" nor marked as merged"));
}

bool FAnalyticsSessionSummaryManager::AggregateSummaries(const FString& InProcessGroupId, const FProcessGroup& ProcessGroup,
	TArray<FAnalyticsEventAttribute>& SummaryProperties, TArray<FAnalyticsEventAttribute>& InternalProperties)
{
	bool bAllMarked = false;
	return MergeGroup(InProcessGroupId, ProcessGroup, SummaryProperties, InternalProperties, bAllMarked);
}

bool FAnalyticsSessionSummaryManager::MergeGroup(const FString& InProcessGroupId, const FProcessGroup& ProcessGroup,
	TArray<FAnalyticsEventAttribute>& SummaryProperties, TArray<FAnalyticsEventAttribute>& InternalProperties, bool& bOutAllMarked)
{
	bOutAllMarked = true;
	FMerge Merge{ SummaryProperties, InternalProperties, {} };
	TArray<FString> MissingProcesses;
	FAnalyticsPropertyStore Store;
	for (const FPropertyFileInfo& File : ProcessGroup.PropertyFiles)
	{
		Store.Close();
		// Another user's file is treated as one that cannot be read.
		if (!SessionSummaryFiles::IsOwnFile(File.Pathname) || !Store.Load(File.Pathname))
		{
			if (File.ProcessId == ProcessGroup.PrincipalProcessId)
			{
				return false;
			}
			MissingProcesses.Add(File.ProcessName);
			continue;
		}
		if (Store.Contains(WasProcessedKey))
		{
			return false;
		}
		int32 ShutdownTypeCode = 0;
		if (Store.Get(ShutdownTypeCodeProperty.Key, ShutdownTypeCode) == FAnalyticsPropertyStore::Success && !Merge.SeenKeys.Contains(TEXT("ShutdownType")))
		{
			SummaryProperties.Add(FAnalyticsEventAttribute(TEXT("ShutdownType"), LexToString(EAnalyticsSessionShutdownType(ShutdownTypeCode))));
			Merge.SeenKeys.Add(TEXT("ShutdownType"));
		}
		Store.VisitAll([&Merge, &File](FAnalyticsEventAttribute&& Attribute) { Merge.Add(std::move(Attribute), File.ProcessName); });
		const bool bMarked = Store.Set(WasProcessedKey, true) == FAnalyticsPropertyStore::Success
			&& Store.Flush(false, FTimespan::MaxValue()) == FAnalyticsPropertyStore::Success;
		bOutAllMarked = bOutAllMarked && bMarked;
	}

	if (const FAnalyticsEventAttribute* StoredSessionId = FindAttribute(InternalProperties, TEXT("Internal.SessionId")))
	{
		SummaryProperties.Add(FAnalyticsEventAttribute(TEXT("SessionId"), StoredSessionId->GetValue()));
	}
	if (!MissingProcesses.IsEmpty())
	{
		FString Joined;
		for (int32 Index = 0; Index < MissingProcesses.Num(); ++Index)
		{
			Joined += Index == 0 ? MissingProcesses[Index] : TEXT(",") + MissingProcesses[Index];
		}
		SummaryProperties.Add(FAnalyticsEventAttribute(TEXT("MissingDataFrom"), Joined));
	}
	SummaryProperties.Add(FAnalyticsEventAttribute(TEXT("DelayedSend"), !InProcessGroupId.Equals(ProcessGroupId)));
	SummaryProperties.Add(FAnalyticsEventAttribute(TEXT("SentFrom"), ProcessName));
	return true;
}
