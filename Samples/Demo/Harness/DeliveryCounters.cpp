/*
 * Drives a table, a line writer and a line reader from one list of counters, Rows, so the three
 * agree on which counters exist and in what order. The line carries no names: MakeDeliveryLine and
 * ReadDeliveryLine match values to counters purely by position.
 */
#include "DeliveryCounters.h"

#include "TextTable.h"

#include <charconv>

namespace
{
	using FCounter = uint64 FAnalyticsDeliveryStats::*;

	// Pairs a label with a pointer to member, so one loop can read or fill that counter in
	// whichever stats object it is given.
	struct FRow
	{
		const char* Name;
		FCounter Counter;
	};

	// The order here is also the order of values in the delivery line. Adding, removing or moving
	// a row changes that line, so the process writing it and the one reading it must share the
	// same list.
	constexpr FRow Rows[] = {
		{ "recorded events", &FAnalyticsDeliveryStats::RecordedEvents },
		{ "delivered events", &FAnalyticsDeliveryStats::DeliveredEvents },
		{ "spooled events", &FAnalyticsDeliveryStats::SpooledEvents },
		{ "resent events", &FAnalyticsDeliveryStats::ResentEvents },
		{ "dropped events", &FAnalyticsDeliveryStats::DroppedEvents },
		{ "dropped: spool full", &FAnalyticsDeliveryStats::DroppedSpoolFull },
		{ "dropped: too old", &FAnalyticsDeliveryStats::DroppedTooOld },
		{ "dropped: memory bound", &FAnalyticsDeliveryStats::DroppedMemoryBound },
		{ "dropped: refused by HTTP", &FAnalyticsDeliveryStats::DroppedRefusedByHttp },
		{ "dropped: refused by the collector", &FAnalyticsDeliveryStats::DroppedInvalidPayload },
		{ "dropped: spool off at exit", &FAnalyticsDeliveryStats::DroppedSpoolOffAtExit },
		{ "dropped: spool error", &FAnalyticsDeliveryStats::DroppedSpoolError },
		{ "dropped: legacy failed", &FAnalyticsDeliveryStats::DroppedLegacyFailed },
		{ "failed requests", &FAnalyticsDeliveryStats::FailedRequests },
		{ "retried requests", &FAnalyticsDeliveryStats::RetriedRequests },
		{ "duplicate risks", &FAnalyticsDeliveryStats::DuplicateRisks },
		{ "invalid JSON fragments", &FAnalyticsDeliveryStats::InvalidFragments },
		{ "spool errors", &FAnalyticsDeliveryStats::SpoolErrors },
	};

	constexpr const char* LinePrefix = "delivery";
}

std::string RenderDeliveryTable(const std::vector<FProviderDelivery>& Providers)
{
	std::vector<std::string> Headers = { "Counter" };
	for (const FProviderDelivery& Provider : Providers)
	{
		Headers.push_back(Provider.Provider);
	}
	FTextTable Table(Headers);
	// Starts at 1 because column 0 holds the counter names.
	for (size_t Column = 1; Column < Headers.size(); ++Column)
	{
		Table.RightAlign(Column);
	}
	for (const FRow& Row : Rows)
	{
		std::vector<std::string> Cells = { Row.Name };
		for (const FProviderDelivery& Provider : Providers)
		{
			Cells.push_back(std::to_string(Provider.Stats.*Row.Counter));
		}
		Table.AddRow(std::move(Cells));
	}
	return Table.Render("  ");
}

std::string MakeDeliveryLine(const FAnalyticsDeliveryStats& Stats)
{
	std::string Line = LinePrefix;
	for (const FRow& Row : Rows)
	{
		Line += " " + std::to_string(Stats.*Row.Counter);
	}
	return Line;
}

bool ReadDeliveryLine(const std::string& Line, FAnalyticsDeliveryStats& Out)
{
	const std::string Prefix = LinePrefix;
	if (Line.rfind(Prefix + " ", 0) != 0)
	{
		return false;
	}
	// Values are parsed into a local object, so Out stays untouched when the line turns out to be
	// bad.
	FAnalyticsDeliveryStats Read;
	// Points at the space after the prefix, not past it, because the loop expects a space before
	// each value.
	const char* At = Line.data() + Prefix.size();
	const char* const End = Line.data() + Line.size();
	for (const FRow& Row : Rows)
	{
		if (At == End || *At != ' ')
		{
			return false;
		}
		// Fails when no digit follows the space, on a minus sign, and on a number too large for
		// uint64.
		const auto [Stop, Error] = std::from_chars(At + 1, End, Read.*Row.Counter);
		if (Error != std::errc())
		{
			return false;
		}
		At = Stop;
	}
	// A line with too few values already failed in the loop; this refuses one with extra values or
	// trailing text.
	if (At != End)
	{
		return false;
	}
	Out = Read;
	return true;
}

uint64 WaitingEvents(const FAnalyticsDeliveryStats& Stats)
{
	const uint64 Settled = Stats.DeliveredEvents + Stats.DroppedEvents;
	// The comparison keeps the unsigned subtraction from wrapping: 10 recorded, 7 delivered and 1
	// dropped give 2, while 10 recorded and 12 delivered give 0 rather than a huge number.
	return Stats.RecordedEvents > Settled ? Stats.RecordedEvents - Settled : 0;
}
