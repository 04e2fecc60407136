/*
 * Turns the outcome of each scenario into named checks on the report. Facts the demo saw itself,
 * such as a kill or the files left, are checked first or apart; those that rest on what the
 * collector received are added only when the arrivals are known, so an unreachable collector does
 * not fail them. The descriptions carry the observed values, so a failed line shows what was
 * found.
 */
#include "ScenarioChecks.h"

#include "DeliveryCounters.h"
#include "SessionWatch.h"

namespace
{
	// Tells two gaps apart: "(none arrived)" for no summary, an empty text for a summary without
	// the attribute. Neither equals an expected value such as "false", so both fail a comparison.
	std::string SummaryAttribute(const FDemoReport& Report, const std::string& SessionId, const std::string& Name)
	{
		const FArrivedEvent* Summary = Report.FindSummary(SessionId);
		return Summary ? FDemoReport::AttributeText(*Summary, Name) : std::string("(none arrived)");
	}

	void AddFilesDeleted(FDemoReport& Report, const FStoreDirectory& StoreDir)
	{
		const int32 Left = StoreDir.CountSessionFiles();
		Report.AddCheck("the summarised session files were deleted (" + std::to_string(Left) + " left)", Left == 0);
	}
}

void AddSessionChecks(FDemoReport& Report, const FSessionOutcome& Outcome, const FStoreDirectory& StoreDir)
{
	Report.AddCheck("the helper process (a subsidiary) wrote its properties and ended: " + Outcome.HelperText, Outcome.bHelperDone);
	if (Report.HasArrivals())
	{
		Report.AddCheck("the session's summary arrived", Report.FindSummary(Outcome.SessionId) != nullptr);
	}
	// Also false when the arrivals are unknown. The guard matters for HelperTasksCompleted, which
	// is only tested for being non-empty: "(none arrived)" would pass that test.
	if (Report.FindSummary(Outcome.SessionId))
	{
		const std::string Delayed = SummaryAttribute(Report, Outcome.SessionId, "DelayedSend");
		const std::string Shutdown = SummaryAttribute(Report, Outcome.SessionId, "ShutdownType");
		const std::string Tasks = SummaryAttribute(Report, Outcome.SessionId, "HelperTasksCompleted");
		Report.AddCheck("it was sent at the end of the session: DelayedSend = " + Delayed, Delayed == "false");
		Report.AddCheck("the game ended cleanly: ShutdownType = " + Shutdown, Shutdown == "Shutdown");
		Report.AddCheck("it merges the helper's properties: HelperTasksCompleted = " + Tasks, !Tasks.empty());
	}
	// Looks at the local store directory, so it is checked even when the arrivals are unknown.
	AddFilesDeleted(Report, StoreDir);
}

void AddCrashChecks(FDemoReport& Report, const FCrashOutcome& Outcome, const FStoreDirectory& StoreDir)
{
	Report.AddCheck("the game was killed with SIGKILL mid-session", Outcome.bKilled);
	Report.AddCheck("its session files were aged past the hour of quiet (" + std::to_string(Outcome.AgedFiles) + " files)", Outcome.AgedFiles > 0);
	Report.AddCheck("the next launch, of the same process name, owns the orphan groups", Outcome.bNextOwnsOrphans);
	// Everything below, the count of session files included, is left out when the arrivals are
	// unknown.
	if (!Report.HasArrivals())
	{
		return;
	}
	const bool bCrashed = Report.FindSummary(Outcome.CrashedSessionId) != nullptr;
	Report.AddCheck("the crashed session's summary arrived", bCrashed);
	// With no summary only the arrival check fails, without two further failures for the same
	// cause.
	if (bCrashed)
	{
		const std::string Delayed = SummaryAttribute(Report, Outcome.CrashedSessionId, "DelayedSend");
		const std::string Shutdown = SummaryAttribute(Report, Outcome.CrashedSessionId, "ShutdownType");
		Report.AddCheck("it was sent late, by the next launch: DelayedSend = " + Delayed, Delayed == "true");
		Report.AddCheck("it says the game never shut down: ShutdownType = " + Shutdown, Shutdown == "AbnormalShutdown");
	}
	// Needs no guard: a missing summary gives "(none arrived)", so this one check covers both the
	// arrival and the value.
	const std::string NextDelayed = SummaryAttribute(Report, Outcome.NextSessionId, "DelayedSend");
	Report.AddCheck("the next launch's own summary arrived at its end: DelayedSend = " + NextDelayed, NextDelayed == "false");
	AddFilesDeleted(Report, StoreDir);
}

void AddOutageChecks(FDemoReport& Report, const FOutageOutcome& Out)
{
	const uint64 Waiting = WaitingEvents(Out.First);
	Report.AddCheck("the first launch's requests failed while the collector was down (" + std::to_string(Out.First.FailedRequests) + ")",
		Out.First.FailedRequests > 0);
	Report.AddCheck("it quit with " + std::to_string(Waiting) + " events in " + std::to_string(Out.SpooledPayloads) + " payloads in the spool",
		Waiting > 0 && Out.SpooledPayloads > 0);
	Report.AddCheck("its session summary was kept for a later resend: " + LexToString(Out.FirstSummary),
		Out.FirstSummary == EAnalyticsSummaryDelivery::Spooled);
	// At least as many, not exactly as many: 12 events waiting in 3 payloads need 12 or more
	// resent events and 3 or more retried requests. The cast keeps the comparison unsigned on both
	// sides.
	Report.AddCheck("the next launch resent them: " + std::to_string(Out.Next.ResentEvents) + " events in "
			+ std::to_string(Out.Next.RetriedRequests) + " requests",
		Out.Next.ResentEvents >= Waiting && Out.Next.RetriedRequests >= uint64(Out.SpooledPayloads));
	// Adds up both launches, so a drop in either of them fails the check.
	const uint64 Dropped = Out.First.DroppedEvents + Out.Next.DroppedEvents;
	Report.AddCheck("no event was dropped (" + std::to_string(Dropped) + ")", Dropped == 0);
	Report.AddCheck("the spool is empty at the end (" + std::to_string(Out.LeftPayloads) + " payloads left)", Out.LeftPayloads == 0);
	if (!Report.HasArrivals())
	{
		return;
	}
	const std::map<std::string, int64> Surplus = Report.GetSurplus();
	// Needed besides the report's own comparison, which lets a surplus pass: a payload resent and
	// stored twice would show only here.
	Report.AddCheck("no event arrived twice (" + std::to_string(Surplus.size()) + " names received more often than recorded)", Surplus.empty());
	const std::string Delayed = SummaryAttribute(Report, Out.FirstSessionId, "DelayedSend");
	// Expects "false" although the summary arrived late: the first launch sent it at its own end
	// and only the delivery waited. In the crash scenario the next launch sends the summary, and
	// there "true" is expected.
	Report.AddCheck("the first launch's summary arrived, resent by the next launch: DelayedSend = " + Delayed, Delayed == "false");
	Report.AddCheck("the next launch's own summary arrived", Report.FindSummary(Out.NextSessionId) != nullptr);
}
