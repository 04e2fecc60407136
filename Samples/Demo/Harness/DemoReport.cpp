/*
 * Compares the per-name counts taken while recording with the events read back from the collector,
 * and turns the result into text and a pass or fail. The caller fills the object first (arrivals
 * or the reason they are unknown, checks, delivery counters) and renders last. Missing and surplus
 * counts are worked out afresh from the stored data on each call, so the verdict follows whatever
 * was set before it. Unknown arrivals are an empty optional, which switches the comparison off and
 * leaves the outcome to the checks alone.
 */
#include "DemoReport.h"

#include "TextTable.h"

#include <numeric>
#include <set>

namespace
{
	// Goes through FString because its == ignores case, which that of std::string does not: an ID
	// written in different case on the two sides still matches.
	bool SameSession(const std::string& A, const std::string& B)
	{
		return FString::FromUTF8(A.c_str()) == FString::FromUTF8(B.c_str());
	}

	// is_number() holds for integers and floating-point values alike; arrays and objects come out
	// as "other".
	const char* KindOf(const nlohmann::json& Value)
	{
		return Value.is_string() ? "string" : Value.is_number() ? "number" : Value.is_boolean() ? "bool" : Value.is_null() ? "null" : "other";
	}

	// The type of the start value is the type of the sum, so a plain 0 would add up in int.
	int64 Total(const std::map<std::string, int64>& Counts)
	{
		return std::accumulate(Counts.begin(), Counts.end(), int64(0), [](int64 Sum, const auto& Entry) { return Sum + Entry.second; });
	}

	// An absent name counts as 0, so the comparisons can treat a name that only one side knows
	// like any other.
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

void FDemoReport::SetArrivals(FArrivals InArrivals)
{
	Arrivals = std::move(InArrivals);
}

// Drops arrivals set earlier: the later of the two setters decides whether the report compares
// anything.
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

// The first match in the order of the arrivals wins. The pointer leads into Arrivals, so it holds
// only until the arrivals are replaced or the report goes away.
const FArrivedEvent* FDemoReport::FindSummary(const std::string& SessionId) const
{
	if (!Arrivals)
	{
		return nullptr;
	}
	for (const FArrivedEvent& Event : Arrivals->Events)
	{
		if (Event.Name == "SessionSummary" && SameSession(Event.SessionId, SessionId))
		{
			return &Event;
		}
	}
	return nullptr;
}

std::string FDemoReport::AttributeText(const FArrivedEvent& Event, const std::string& Name)
{
	const nlohmann::json* Value = Event.FindAttribute(Name);
	return Value ? ValueText(*Value) : std::string();
}

std::map<std::string, int64> FDemoReport::CountReceived() const
{
	std::map<std::string, int64> Received;
	if (Arrivals)
	{
		for (const FArrivedEvent& Event : Arrivals->Events)
		{
			++Received[Event.Name];
		}
	}
	return Received;
}

// Works name by name, so a surplus of one name cannot hide a shortfall of another: recorded A 5
// and B 2, received A 3 and B 4, gives A 2, although both totals are 7.
std::map<std::string, int64> FDemoReport::GetMissing() const
{
	std::map<std::string, int64> Missing;
	// Without this return every recorded event would count as missing, and Passed() would fail a
	// run whose arrivals were merely not read.
	if (!Arrivals)
	{
		return Missing;
	}
	const std::map<std::string, int64> Received = CountReceived();
	for (const auto& [Name, Count] : Recorded)
	{
		if (CountOf(Received, Name) < Count)
		{
			Missing[Name] = Count - CountOf(Received, Name);
		}
	}
	return Missing;
}

std::map<std::string, int64> FDemoReport::GetSurplus() const
{
	std::map<std::string, int64> Surplus;
	// Unknown arrivals need no case of their own here: CountReceived() is then empty and the loop
	// does not run.
	for (const auto& [Name, Count] : CountReceived())
	{
		if (Count > CountOf(Recorded, Name))
		{
			Surplus[Name] = Count - CountOf(Recorded, Name);
		}
	}
	return Surplus;
}

// A surplus does not fail the run by itself; a scenario that minds repeats has to add a check on
// GetSurplus().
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
	// The union of both sides, sorted by name: an event that was only recorded or only received
	// still gets a row.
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
		// Missing events take precedence in the message: with two missing and a failed check it
		// names the two events, and the check shows only in its own section.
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
		Out += "\n" + RenderSessions() + RenderSummaries();
	}
	return Out + "\n" + RenderVerdict();
}

// Dereferences Arrivals untested, as RenderSummaries() does; Render() calls the two only when the
// arrivals are set.
std::string FDemoReport::RenderSessions() const
{
	FTextTable Table({ "Session ID", "App ID", "Version", "User ID", "Events", "Requests", "Repeats dropped" });
	int64 Repeats = 0;
	for (const FArrivedSession& Session : Arrivals->Sessions)
	{
		Table.AddRow({ Session.SessionId, Session.AppId, Session.AppVersion, Session.UserId, std::to_string(Session.Events),
			std::to_string(Session.Requests), std::to_string(Session.RepeatsDropped) });
		Repeats += Session.RepeatsDropped;
	}
	for (size_t Column : { 4, 5, 6 })
	{
		Table.RightAlign(Column);
	}
	return "Sessions of this run at the collector\n" + Table.Render("  ") + "Repeats dropped: " + std::to_string(Repeats)
		+ " (uploads whose Idempotency-Key was stored before)\n";
}

std::string FDemoReport::RenderSummaries() const
{
	std::string Out;
	int32 Number = 0;
	for (const FArrivedSession& Session : Arrivals->Sessions)
	{
		// Going session by session keeps the summaries in the order of the sessions table. A
		// summary whose session is not in that list is not printed.
		for (const FArrivedEvent& Event : Arrivals->Events)
		{
			if (Event.Name != "SessionSummary" || !SameSession(Event.SessionId, Session.SessionId))
			{
				continue;
			}
			Out += "  " + std::to_string(++Number) + ". session " + Session.SessionId + " of " + Session.AppId + " " + Session.AppVersion + ", user "
				+ Session.UserId + ", received " + Event.ReceivedUtc + "\n";
			FTextTable Table({ "Attribute", "Value", "Kind" });
			for (const nlohmann::json& Pair : Event.Attributes)
			{
				// An attribute is a [name, value] array; an element of another shape is skipped,
				// since the row below indexes both places.
				if (Pair.is_array() && Pair.size() == 2)
				{
					Table.AddRow({ ValueText(Pair[0]), ValueText(Pair[1]), KindOf(Pair[1]) });
				}
			}
			Out += Table.Render("    ");
		}
	}
	return "\nSession summaries\n" + (Out.empty() ? std::string("  (none arrived)\n") : Out);
}
