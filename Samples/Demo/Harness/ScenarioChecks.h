// The checks that each scenario adds to its report, over what its play found out (an outcome)
// and what arrived: the helper and the summary of the game session; the kill, the aged files and
// the late summary of the crash path; the failures, the spool and the resend of the outage path.
// A check that needs the arrivals is left out when they are not known.
//
// Threads: pure functions over the report and the outcome.
#pragma once

#include "AnalyticsProviderVQDelivery.h"
#include "AnalyticsSessionSummarySender.h"
#include "DemoReport.h"
#include "StoreDirectory.h"

#include <string>

struct FSessionOutcome
{
	std::string SessionId;
	bool bHelperDone = false;
	// The helper's last line, or why it did not end well.
	std::string HelperText;
};

struct FCrashOutcome
{
	std::string CrashedSessionId;
	bool bKilled = false;
	int32 AgedFiles = 0;
	std::string NextSessionId;
	bool bNextOwnsOrphans = false;
};

struct FOutageOutcome
{
	std::string FirstSessionId;
	FAnalyticsDeliveryStats First;
	EAnalyticsSummaryDelivery FirstSummary = EAnalyticsSummaryDelivery::None;
	int32 SpooledPayloads = 0;
	std::string NextSessionId;
	FAnalyticsDeliveryStats Next;
	int32 LeftPayloads = -1;
};

void AddSessionChecks(FDemoReport& Report, const FSessionOutcome& Outcome, const FStoreDirectory& StoreDir);
void AddCrashChecks(FDemoReport& Report, const FCrashOutcome& Outcome, const FStoreDirectory& StoreDir);
void AddOutageChecks(FDemoReport& Report, const FOutageOutcome& Outcome);
