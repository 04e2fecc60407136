// The on-disk names that session summaries share between processes: the session file name and its
// pattern, the orphan-owner file and the machine-wide locks, the two ways files are deleted, and the
// checks that keep other users' files and directories out of a summary. Private to the summary
// manager's sources.
//
// Threads: pure functions and constants; safe on any thread.
#pragma once

#include "HostCore.h"

namespace SessionSummaryFiles
{
	// Maps each process name to the pid that currently looks after that name's orphaned groups.
	// Being one unbroken run of hex digits, the name can never pass for a session file.
	inline constexpr const TCHAR* OwnerFileName = TEXT("8E1D46DBC38F4A789939D781E1B91520");
	inline constexpr uint32 OwnerFileCapacity = 1024;
	inline constexpr const TCHAR* OwnerLockName = TEXT("ZR_AnalyticsSessionSummaryManager_OrphanOwner");
	// Set in each store of a process whose Shutdown has run: the group's other processes need not
	// wait for it, though it may still be running.
	inline constexpr const TCHAR* ProcessEndedKey = TEXT("Internal.ProcessEnded");
	// The machine-wide lock under which a group's processes end their part and one of them merges it.
	FString GroupLockName(const FString& GroupId);

	// The fields of a recognised session file name.
	struct FParsedName
	{
		FString GroupId;
		uint32 PrincipalProcessId = 0;
		uint32 ProcessId = 0;
		uint32 StoreIndex = 0;
		FString ProcessName;
	};

	// "<group>_<principal pid>_<pid>_<store index>_<process name>".
	FString MakeFileName(const FString& GroupId, uint32 PrincipalProcessId, uint32 ProcessId, int32 StoreIndex, const FString& ProcessName);

	// True when FileName (no directory) is a session file name; the store index may be absent. A
	// name whose numbers do not fit 32 bits is not one (Out is then incomplete).
	bool ParseFileName(const FString& FileName, FParsedName& Out);
	// True when FileName has the shape of a session file name, whatever its numbers.
	bool HasSessionFileShape(const FString& FileName);
	// The form a group id takes in file names: a GUID with hyphens (braced, parenthesised or bare,
	// either case) becomes its 32 upper-case hex digits; any other text stays as it is.
	FString NormaliseGroupId(const FString& GroupId);
	// Why FileName, made of GroupId and ProcessName, must not become a store; empty when it may.
	FString CheckStoreFileName(const FString& GroupId, const FString& ProcessName, const FString& FileName);

	// The deletion of session files by a summary or a discard: read-only files too, nothing logged.
	bool DeleteForced(const FString& Path);
	// The ordinary deletion (orphan-owner file, expired files).
	bool DeletePlain(const FString& Path);

	// How a store directory may be used: Private when only its owner (this user or root) may add
	// files, Shared when others may but the sticky bit keeps each file to its owner, Refused
	// otherwise (OutWhy says why; also for a directory that cannot be read).
	enum class EDirectoryUse : uint8 { Private, Shared, Refused };
	EDirectoryUse CheckDirectory(const FString& Dir, FString& OutWhy);
	// Makes Dir with its missing parents, the last one 0700; true when it exists afterwards.
	bool MakePrivateDirectory(const FString& Dir);
	// True when Path itself (a symbolic link is not followed) belongs to this process's user.
	bool IsOwnFile(const FString& Path);
	// The orphan-owner file of Dir; in a shared directory each user has one of their own.
	FString OwnerFilePath(const FString& Dir, bool bShared);
	// Seconds since Path was last written; -1 when it cannot be read. A time ahead of the clock is
	// set back to now first, so such a file counts as fresh and ages from when it was first seen.
	double FileAgeSeconds(const FString& Path);
}
