// Shared parts of the session-summary tests: process ids that run and that never do, the gate
// around the machine-wide owner lock, a summary sender that keeps what it is given, session files
// written, named and counted in a test directory, and the summaries that reached a collector.
//
// Threads: everything here runs on the test's thread.
#pragma once

#include "AnalyticsSessionSummaryManager.h"
#include "LoopbackServer.h"
#include "TempDir.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <utility>
#include <vector>

// Above any process id the kernel hands out (its limit is 4194304), so never running.
inline constexpr uint32 DeadPid = 4194400;
// The file of a directory that names the owner of its orphan groups.
inline const TCHAR* const OwnerFileName = TEXT("8E1D46DBC38F4A789939D781E1B91520");

// This process's id.
uint32 Self();

// Every test process of the machine shares the one owner lock, which a principal tries exactly
// once; tests that make principals hold this gate so that a parallel test never finds it busy.
struct FOwnerLockGate
{
	FUnixSystemWideCriticalSection Lock{ TEXT("AnalyticsVQTests_SummaryOwnerGate"), FTimespan::FromSeconds(110.0) };
};

struct FSentSummary
{
	FString UserId;
	FString AppId;
	FString AppVersion;
	FString SessionId;
	TArray<FAnalyticsEventAttribute> Properties;

	// The value of the property Name; "<none>" when there is none.
	FString Value(const TCHAR* Name) const;
};

// Host code may hand the manager any sender; this one keeps what it was given.
class FRecordingSender : public IAnalyticsSessionSummarySender
{
public:
	// Adds the summary to Sent; returns true.
	bool SendSessionSummary(const FString& UserId, const FString& AppId, const FString& AppVersion, const FString& SessionId,
		const TArray<FAnalyticsEventAttribute>& Properties) override;

	TArray<FSentSummary> Sent;
};

// A principal of process Name in a new group Group of Dir, for user "User" of app "App" 1.0 in
// session "{S}".
std::unique_ptr<FAnalyticsSessionSummaryManager> MakePrincipal(const FTempDir& Dir, const TCHAR* Name, const TCHAR* Group);

// Creates a store at Path, lets Fill (when bound) set its values and flushes it; fails the test
// when the store cannot be created.
void WriteStore(const FString& Path, const TFunction<void(FAnalyticsPropertyStore&)>& Fill = nullptr);
// The path in Dir of the first store of process Pid of group Group (principal Principal) named Name.
FString SessionFile(const FTempDir& Dir, const TCHAR* Group, uint32 Principal, uint32 Pid, const TCHAR* Name);
// How many session files (the names with an underscore) Dir holds.
int32 SessionFileCount(const FTempDir& Dir);

// The "SessionSummary" events that reached Server, each with its request, in arrival order.
std::vector<std::pair<FCapturedRequest, nlohmann::ordered_json>> Summaries(const FLoopbackServer& Server);
