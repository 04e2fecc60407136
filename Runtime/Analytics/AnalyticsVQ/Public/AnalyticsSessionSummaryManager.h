// Session summaries. Every process of a session (one principal and any number of subsidiaries,
// sharing a process group id) makes one manager and writes its session properties into property
// stores that the manager hands out, files named "<group>_<principal pid>_<pid>_<index>_<process
// name>" in one shared directory. When the group's last process shuts down, its files are merged
// into one list of attributes, deleted, and handed to the sender. When a crash leaves a group
// behind, a later principal with the same process name, the one holding the orphan-owner role,
// summarises it instead.
//
// Other users: only files of this process's user are listed, merged or deleted (any other is
// skipped with a warning naming it). A directory that others may write is used only when it is
// sticky; one that is not, or belongs to another user, is replaced by the default directory, which
// is made 0700. A group whose files can be neither marked merged nor deleted is sent at most once
// per manager. A file dated ahead of the clock is re-dated to now and waits like a fresh one.
//
// Threads: no locks and no threads of its own; the caller makes one call at a time (normally on the
// thread that drives the core ticker). Stores it hands out may be released on any thread. Across
// processes, the file naming the owner of orphan groups is touched only under a machine-wide lock,
// and a group's processes end their part and merge it under another, one per group, so that
// processes shutting down at the same moment send the summary exactly once. Every operation blocks for its file I/O; Tick and Shutdown also for the sender they call.
#pragma once

#include "AnalyticsPropertyStore.h"
#include "AnalyticsSessionSummarySender.h"
#include "AnalyticsVQApi.h"
#include "HostCore.h"

HOST_DECLARE_LOG_CATEGORY(ANALYTICSVQ_API, LogAnalyticsSessionSummary, Verbose, VeryVerbose)

// How a session ended, as a process records it under ShutdownTypeCodeProperty.
enum class EAnalyticsSessionShutdownType : int32
{
	Shutdown = 0,
	Terminated = 1,
	Debugger = 2,
	Crashed = 3,
	AbnormalShutdown = 4,
};

// The static text of Type; "Unknown" for any value outside the enumeration.
ANALYTICSVQ_API const TCHAR* LexToString(EAnalyticsSessionShutdownType Type);

// A property key with the type its value is recorded as.
template <typename ValueType>
struct TAnalyticsSessionPropertyName
{
	const TCHAR* Key;
};

class ANALYTICSVQ_API FAnalyticsSessionSummaryManager
{
public:
	// One recognised session file.
	struct FPropertyFileInfo
	{
		uint32 ProcessId = 0;
		FString ProcessName;
		FString Pathname;
	};

	// The files of one process group; PrincipalProcessName is empty when no file of the principal exists.
	struct FProcessGroup
	{
		uint32 PrincipalProcessId = 0;
		FString PrincipalProcessName;
		TArray<FPropertyFileInfo> PropertyFiles;
	};

	// "ShutdownTypeCode": an int32 EAnalyticsSessionShutdownType; summarised as "ShutdownType" text too.
	static const TAnalyticsSessionPropertyName<int32> ShutdownTypeCodeProperty;
	// "IsUserLoggingOut": a bool, summarised like any other key.
	static const TAnalyticsSessionPropertyName<bool> IsUserLoggingOutProperty;

	// Any role. A directory that is empty, does not exist or is not safe to share gives the per-user
	// default directory. The group id is normalised as MakeStore describes. The identities (user,
	// app id, app version, session) are stored for a summary sent after a crash: pass the running
	// provider's, under which a summary of its own session goes out (the sender warns otherwise).
	FAnalyticsSessionSummaryManager(const FString& InProcessName, const FString& InProcessGroupId, uint32 InCurrentProcessId,
		uint32 InPrincipalProcessId, const FString& InUserId, const FString& InAppId, const FString& InAppVersion,
		const FString& InSessionId, const FString& InPropertyStoreDir);
	// The principal of its group: both process ids are this process's.
	FAnalyticsSessionSummaryManager(const FString& InProcessName, const FString& InProcessGroupId, const FString& InUserId,
		const FString& InAppId, const FString& InAppVersion, const FString& InSessionId, const FString& InPropertyStoreDir);
	// A subsidiary of the principal InPrincipalProcessId, with no session identity.
	FAnalyticsSessionSummaryManager(const FString& InProcessName, const FString& InProcessGroupId, uint32 InPrincipalProcessId,
		const FString& InPropertyStoreDir);
	// Gives up orphan ownership when held; files and stores held by callers stay.
	~FAnalyticsSessionSummaryManager();
	FAnalyticsSessionSummaryManager(const FAnalyticsSessionSummaryManager&) = delete;
	FAnalyticsSessionSummaryManager& operator=(const FAnalyticsSessionSummaryManager&) = delete;

	bool IsPrincipalProcess() const { return bIsPrincipalProcess; }
	// The group id as session file names and GetSessionFiles() hold it.
	const FString& GetProcessGroupId() const { return ProcessGroupId; }
	bool IsOrphanGroupsOwner() const { return bIsOrphanGroupsOwner; }
	const FString& GetPropertyStoreDir() const { return PropertyStoreDir; }

	// Replaces the sender (null removes it); Tick and Shutdown use the one set when they run.
	void SetSender(TSharedPtr<IAnalyticsSessionSummarySender> InSender);
	// Takes the user id and writes it, flushed, into every live store this manager made.
	void SetUserId(const FString& InUserId);

	// A new store file of this process, shared with the caller (the manager keeps a weak pointer).
	// The group id must be ASCII letters and digits (used as given; groups match ignoring case) or
	// a GUID with hyphens, in braces, parentheses or bare and in either case, which the constructor
	// turns into its 32 upper-case hex digits. The process name may hold anything but '/', a
	// backslash, NUL, CR, LF, U+2028 and U+2029. The file name, "<group>_<principal pid>_<pid>_
	// <index>_<name>", must fit in 255 bytes of UTF-8. Otherwise, without a safe directory, or
	// when the file cannot be made: null and a Warning. Check the result before use.
	TSharedPtr<FAnalyticsPropertyStore> MakeStore(uint32 InitialCapacity);
	// Forgets the weak pointers of stores that no longer exist.
	void PruneTrackedPropertyStores();
	// This manager's group, plus, in the owner of orphan groups, every ended group it may summarise.
	// A group's files come principal first, then by process id and store index.
	TMap<FString, FProcessGroup> GetSessionFiles() const;
	// Deletes every file of Files (forced, quiet); true when all went, also for an empty list. The
	// flag has no effect.
	bool CleanupFiles(const TArray<FPropertyFileInfo>& Files, bool bUnusedFlag);
	// Deletes session files older than 31 days in Dir (the default directory when empty).
	static void CleanupExpiredFiles(const FString& Dir);

	// In the owner of orphan groups with a sender: at most every 300 s, summarises ended groups.
	void Tick();
	// Ends this process's part of the session (its stores already released): marks its files ended
	// and, with a sender, summarises the group when every other process of it has ended or no
	// longer runs; bDiscard deletes the group's files instead. Waits up to 10 s for the group lock.
	void Shutdown(bool bDiscard);

	// Merges the group's files into SummaryProperties (sent) and InternalProperties (identities, not
	// sent), marking each store merged; false when the group must be dropped. Appends to both.
	bool AggregateSummaries(const FString& InProcessGroupId, const FProcessGroup& ProcessGroup,
		TArray<FAnalyticsEventAttribute>& SummaryProperties, TArray<FAnalyticsEventAttribute>& InternalProperties);

private:
	// What a summary pass does with a group: leave it for later, delete it unsent, or merge it.
	enum class EGroupReadiness : uint8
	{
		Wait,
		Drop,
		Merge,
	};

	// A merged summary waiting to go to the sender, with the identities it goes under.
	struct FPendingSummary
	{
		FString UserId;
		FString AppId;
		FString AppVersion;
		FString SessionId;
		TArray<FAnalyticsEventAttribute> Properties;
	};

	void ProcessSummary(const FString& InProcessGroupId, const FProcessGroup& ProcessGroup);
	// Merges and deletes a group that is ready; true with Out filled when there is a summary to send.
	bool PrepareSummary(const FString& InProcessGroupId, const FProcessGroup& ProcessGroup, FPendingSummary& Out);
	EGroupReadiness CheckGroupReadiness(const FString& InProcessGroupId, const FProcessGroup& ProcessGroup) const;
	bool MergeGroup(const FString& InProcessGroupId, const FProcessGroup& ProcessGroup, TArray<FAnalyticsEventAttribute>& SummaryProperties,
		TArray<FAnalyticsEventAttribute>& InternalProperties, bool& bOutAllMarked);
	// Deletes the group's files; one that stays puts the group on the list that no pass sends again.
	void RemoveGroupFiles(const FString& InProcessGroupId, const FProcessGroup& ProcessGroup, bool bAllMarked);
	void MarkProcessEnded(const FProcessGroup& ProcessGroup) const;
	void ChooseDirectory(const FString& InPropertyStoreDir);
	static FString GetDefaultPropertyStoreDir();
	static bool TryTakeOrphanGroupsOwnership(const FString& OwnerPath, const FString& InProcessName, uint32 InCurrentProcessId);
	static void ReleaseOrphanGroupsOwnership(const FString& OwnerPath, const FString& InProcessName, uint32 InCurrentProcessId);

	TArray<TWeakPtr<FAnalyticsPropertyStore>> TrackedPropertyStores;
	// Groups sent or dropped whose files stayed; no later pass of this manager touches them.
	TSet<FString> StuckGroupIds;
	// Other users' files already warned about, so each is named once.
	mutable TSet<FString> WarnedForeignFiles;
	TSharedPtr<IAnalyticsSessionSummarySender> SummarySender;
	FString ProcessName;
	FString ProcessGroupId;
	FString UserId;
	FString AppId;
	FString AppVersion;
	FString SessionId;
	FString PropertyStoreDir;
	uint32 CurrentProcessId = 0;
	uint32 PrincipalProcessId = 0;
	int32 NextStoreIndex = 0;
	double NextOrphanCheckTime = 0.0;
	bool bIsOrphanGroupsOwner = false;
	bool bIsPrincipalProcess = false;
	// Other users may write the directory (it is sticky); when refused, no file is made or read.
	bool bSharedDirectory = false;
	bool bDirectoryRefused = false;
};
