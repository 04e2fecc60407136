// The on-disk names that session summaries share between processes: the session file name and its
// pattern, the orphan-owner file and the machine-wide lock that guards it, and the two ways files
// are deleted. Private to the summary manager's sources.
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

	// The deletion of session files by a summary or a discard: read-only files too, nothing logged.
	bool DeleteForced(const FString& Path);
	// The ordinary deletion (orphan-owner file, expired files).
	bool DeletePlain(const FString& Path);
}
