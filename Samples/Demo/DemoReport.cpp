/*
 * Compares the event counts the demo recorded with the events the collector stored, and renders
 * the outcome as text. Arrivals is either set or unset, and unset means unknown, not empty: the
 * comparison then finds nothing missing and the verdict says that nothing was compared. The
 * missing counts and the checks decide Passed, which in turn selects the verdict that closes the
 * rendered report.
 */
#include "DemoReport.h"

#include "CollectorReport.h"
#include "CollectorTable.h"
#include "HostCore.h"

#include <set>

namespace
{
	bool SameSession(const std::string& A, const std::string& B)
	{
		return FString::FromUTF8(A.c_str()) == FString::FromUTF8(B.c_str());
	}

	int64 Total(const std::map<std::string, int64>& Counts)
	{
		int64 Sum = 0;
		for (const auto& Entry : Counts)
		{
			Sum += Entry.second;
		}
		return Sum;
	}

	// A name that is not in the map counts as 0, so the comparisons need no special case for it.
	int64 CountOf(const std::map<std::string, int64>& Counts, const std::string& Name)
	{
		const auto Found = Counts.find(Name);
		return Found != Counts.end() ? Found->second : 0;
	}
}

FDemoReport::FDemoReport(std::map<std::string, int64> InRecorded)
	: Recorded(std::move(InRecorded))
{
}

// An empty list still counts as known, and makes every recorded event missing.
void FDemoReport::SetArrivals(std::vector<FStoredEvent> Events)
{
	Arrivals = std::move(Events);
}

void FDemoReport::SetArrivalsUnknown(std::string Reason)
{
	Arrivals.reset();
	UnknownReason = std::move(Reason);
}

void FDemoReport::AddCheck(std::string Description, bool bPassed)
{
	Checks.push_back({ std::move(Description), bPassed });
}

void FDemoReport::AddDelivery(FProviderDelivery Delivery)
{
	Deliveries.push_back(std::move(Delivery));
}

// Returns the first match in arrival order. The pointer leads into Arrivals, so it is valid only
// until the arrivals are replaced or reset.
const FStoredEvent* FDemoReport::FindSummary(const std::string& SessionId) const
{
	if (!Arrivals)
	{
		return nullptr;
	}
	for (const FStoredEvent& Event : *Arrivals)
	{
		if (Event.Event.Name == "SessionSummary" && SameSession(Event.SessionId, SessionId))
		{
			return &Event;
		}
	}
	return nullptr;
}

// An absent attribute gives empty text.
std::string FDemoReport::AttributeText(const FStoredEvent& Event, const std::string& Name)
{
	const nlohmann::json* Value = Event.FindAttribute(Name);
	return Value ? FCollectorReport::ValueText(*Value) : std::string();
}

std::map<std::string, int64> FDemoReport::CountReceived() const
{
	std::map<std::string, int64> Received;
	if (Arrivals)
	{
		for (const FStoredEvent& Event : *Arrivals)
		{
			++Received[Event.Event.Name];
		}
	}
	return Received;
}

std::map<std::string, int64> FDemoReport::GetMissing() const
{
	std::map<std::string, int64> Missing;
	if (!Arrivals)
	{
		// Without this, unknown arrivals would look like zero received, and a run that cannot read
		// the database would fail.
		return Missing;
	}
	const std::map<std::string, int64> Received = CountReceived();
	for (const auto& [Name, Count] : Recorded)
	{
		// Counted name by name: 5 recorded and 3 received give 2 missing, and a surplus of another
		// name does not make up for it.
		if (CountOf(Received, Name) < Count)
		{
			Missing[Name] = Count - CountOf(Received, Name);
		}
	}
	return Missing;
}

// With 2 recorded and 3 received the surplus is 1; a name that was not recorded at all is surplus
// in full. Unknown arrivals give no counts, hence no surplus.
std::map<std::string, int64> FDemoReport::GetSurplus() const
{
	std::map<std::string, int64> Surplus;
	for (const auto& [Name, Count] : CountReceived())
	{
		if (Count > CountOf(Recorded, Name))
		{
			Surplus[Name] = Count - CountOf(Recorded, Name);
		}
	}
	return Surplus;
}

// A surplus does not fail the run. With unknown arrivals the checks alone decide.
bool FDemoReport::Passed() const
{
	for (const FCheck& Check : Checks)
	{
		if (!Check.bPassed)
		{
			return false;
		}
	}
	return GetMissing().empty();
}

std::string FDemoReport::RenderEvents() const
{
	const std::map<std::string, int64> Received = CountReceived();
	// The union of both sides, so that a name only recorded or only received gets its row too.
	std::set<std::string> Names;
	for (const auto* Counts : { &Recorded, &Received })
	{
		for (const auto& Entry : *Counts)
		{
			Names.insert(Entry.first);
		}
	}
	FTextTable Table(Arrivals ? std::vector<std::string>{ "Event name", "Recorded", "Received", "" } : std::vector<std::string>{ "Event name", "Recorded" });
	Table.RightAlign(1);
	Table.RightAlign(2);
	for (const std::string& Name : Names)
	{
		const int64 Wanted = CountOf(Recorded, Name);
		const int64 Got = CountOf(Received, Name);
		const std::string Note = Got < Wanted ? std::to_string(Wanted - Got) + " missing" : Got > Wanted ? "more than recorded" : "";
		Table.AddRow({ Name, std::to_string(Wanted), std::to_string(Got), Note });
	}
	// These sums can agree while rows differ, for example with one name 1 short and another 1
	// over.
	Table.AddRow({ "(all)", std::to_string(Total(Recorded)), std::to_string(Total(Received)) });
	return Table.Render("  ");
}

std::string FDemoReport::RenderChecks() const
{
	std::string Out;
	for (const FCheck& Check : Checks)
	{
		Out += std::string(Check.bPassed ? "  ok      " : "  FAILED  ") + Check.Description + "\n";
	}
	return Out;
}

std::string FDemoReport::RenderVerdict() const
{
	if (!Passed())
	{
		// Missing events take precedence in the text; a failed check is named as the cause only
		// when nothing is missing.
		const int64 Missing = Total(GetMissing());
		return "Result: FAILED: " + (Missing > 0 ? std::to_string(Missing) + " recorded events did not arrive" : std::string("a check did not hold")) + "\n";
	}
	return Arrivals ? "Result: OK: every recorded event arrived.\n" : "Result: recorded only; nothing was compared.\n";
}

std::string FDemoReport::Render() const
{
	std::string Out = "Recorded by the demo and received by the collector\n" + RenderEvents();
	if (!Arrivals)
	{
		Out += "  (what arrived is not known: " + UnknownReason + ")\n";
	}
	if (!Checks.empty())
	{
		Out += "\nChecks\n" + RenderChecks();
	}
	if (!Deliveries.empty())
	{
		Out += "\nDelivery counters of the demo's providers\n" + RenderDeliveryTable(Deliveries);
		Out += "  (delivered and resent events include payloads that an earlier launch spooled)\n";
	}
	if (Arrivals)
	{
		Out += "\n" + (RepeatsDropped ? FCollectorReport::Render(*Arrivals, *RepeatsDropped) : FCollectorReport::Render(*Arrivals));
	}
	return Out + "\n" + RenderVerdict();
}
