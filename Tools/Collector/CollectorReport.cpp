/*
 * Turns stored events into the text report and picks the session summaries out of them. The store
 * overload of Render reads the rows once and goes through the same RenderAll as the overloads that
 * take a vector; that writes a headline with counts, then four sections, each from its own walk
 * over the rows. Position in the vector stands for arrival order: first and last times, session
 * order and sub-flow order come from it, not from comparing timestamps. Nothing is kept between
 * calls.
 */
#include "CollectorReport.h"

#include "CollectorTable.h"
#include "DateTime.h"

#include <cmath>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <tuple>

namespace
{
	constexpr const char* SummaryEventName = "SessionSummary";

	std::string KindText(const nlohmann::json& Value)
	{
		// Integers and floating-point values both count as "number"; an array or object falls
		// through to "other".
		return Value.is_string() ? "string" : Value.is_boolean() ? "bool" : Value.is_number() ? "number" : Value.is_null() ? "null" : "other";
	}

	std::string AttributeText(const FStoredEvent& Row, const char* Name)
	{
		const nlohmann::json* Value = Row.FindAttribute(Name);
		// A missing attribute gives an empty cell, the same as an attribute holding an empty
		// string.
		return Value ? FCollectorReport::ValueText(*Value) : std::string();
	}

	// Seconds with three decimals; other values as they are.
	std::string SecondsText(const FStoredEvent& Row, const char* Name)
	{
		const nlohmann::json* Value = Row.FindAttribute(Name);
		// A string such as "1.5" is not a number here and is shown unchanged; the number 1.5
		// becomes "1.500".
		if (!Value || !Value->is_number())
		{
			return AttributeText(Row, Name);
		}
		char Text[64];
		std::snprintf(Text, sizeof(Text), "%.3f", Value->get<double>());
		return Text;
	}

	// A Unix time in seconds as a UTC time.
	std::string UnixTimeText(const FStoredEvent& Row, const char* Name)
	{
		const nlohmann::json* Value = Row.FindAttribute(Name);
		// These checks come before the arithmetic because llround has no defined result for NaN,
		// infinity or a product beyond its range. Values that fail them are shown as they arrived.
		if (!Value || !Value->is_number() || !std::isfinite(Value->get<double>()) || std::fabs(Value->get<double>()) > 2.5e11)
		{
			return AttributeText(Row, Name);
		}
		// Multiplying before rounding keeps fractions of a second: 0.5 becomes half of
		// TicksPerSecond, not 0 or a full second.
		const auto Ticks = int64(std::llround(Value->get<double>() * double(FTimespan::TicksPerSecond)));
		return FDateTime(FDateTime::UnixEpochTicks + Ticks).ToIso8601().ToUTF8();
	}

	bool IsSubFlow(const FStoredEvent& Row) { return Row.FindAttribute("SubFlowGUID") != nullptr; }
	// The sub-flow test comes first, so an event with all three attributes is listed once, as a
	// sub-flow.
	bool IsFlow(const FStoredEvent& Row) { return !IsSubFlow(Row) && Row.FindAttribute("FlowGUID") && Row.FindAttribute("WallTimeInSec"); }

	std::string RenderEventsPerName(const std::vector<FStoredEvent>& Events)
	{
		// The map sorts the rows by event name, and the set holds a protocol once however many
		// events used it, giving for instance "collector, legacy".
		std::map<std::string, std::pair<int64, std::set<std::string>>> ByName;
		for (const FStoredEvent& Row : Events)
		{
			auto& Entry = ByName[Row.Event.Name];
			++Entry.first;
			Entry.second.insert(LexToString(Row.Protocol));
		}
		FTextTable Table({"Event name", "Events", "Protocol"});
		Table.RightAlign(1);
		for (const auto& [Name, Entry] : ByName)
		{
			std::string Protocols;
			for (const std::string& Protocol : Entry.second)
			{
				Protocols += (Protocols.empty() ? "" : ", ") + Protocol;
			}
			Table.AddRow({Name, std::to_string(Entry.first), Protocols});
		}
		return Table.Render("  ");
	}

	std::string RenderSessions(const std::vector<FStoredEvent>& Events)
	{
		using FKey = std::tuple<std::string, std::string, std::string, std::string, std::string>;
		struct FSession { int64 Events = 0; std::string First; std::string Last; };
		// The map sorts by key, so this list is what keeps the rows in the order in which sessions
		// first appeared.
		std::vector<FKey> Order;
		std::map<FKey, FSession> Sessions;
		for (const FStoredEvent& Row : Events)
		{
			// All five fields identify a row. One session ID seen with two user IDs gives two
			// rows, and events without an environment, as in the legacy protocol, are grouped
			// under "-".
			const FKey Key{Row.SessionId, Row.AppId, Row.AppVersion, Row.UserId, Row.AppEnvironment.value_or("-")};
			auto [Found, bNew] = Sessions.try_emplace(Key);
			if (bNew)
			{
				Order.push_back(Key);
				Found->second.First = Row.ReceivedUtc;
			}
			++Found->second.Events;
			// Overwritten by each event, so the last one in the vector wins; a session with one
			// event shows the same time twice.
			Found->second.Last = Row.ReceivedUtc;
		}
		FTextTable Table({"Session ID", "App ID", "Version", "User ID", "Environment", "Events", "First received", "Last received"});
		Table.RightAlign(5);
		for (const FKey& Key : Order)
		{
			const FSession& Session = Sessions[Key];
			Table.AddRow({std::get<0>(Key), std::get<1>(Key), std::get<2>(Key), std::get<3>(Key), std::get<4>(Key), std::to_string(Session.Events), Session.First, Session.Last});
		}
		return Table.Render("  ");
	}

	std::string RenderFlows(const std::vector<FStoredEvent>& Events)
	{
		FTextTable Table({"Flow", "Sub-flow", "Success", "Time (s)", "Started (UTC)", "Session ID"});
		Table.RightAlign(3);
		// Sub-flows by the GUID of their flow, in arrival order.
		std::map<std::string, std::vector<const FStoredEvent*>> SubFlows;
		// All sub-flows are gathered before a flow is printed, because a sub-flow may come earlier
		// in the vector than its flow. The map holds pointers into Events, which must stay
		// unchanged until the table is built. Sub-flows without a "FlowGUID" share the group with
		// the empty key.
		for (const FStoredEvent& Row : Events)
		{
			if (IsSubFlow(Row))
			{
				SubFlows[AttributeText(Row, "FlowGUID")].push_back(&Row);
			}
		}
		// Prints the group of one flow and then removes it, so a sub-flow appears once. When two
		// flow events carry the same GUID, the first takes the sub-flows and the second stands
		// alone.
		const auto AddSubFlows = [&](const std::string& FlowGuid) {
			const auto Found = SubFlows.find(FlowGuid);
			for (const FStoredEvent* Row : Found != SubFlows.end() ? Found->second : std::vector<const FStoredEvent*>())
			{
				Table.AddRow({AttributeText(*Row, "FlowName"), AttributeText(*Row, "SubFlowName"), AttributeText(*Row, "Success"),
					SecondsText(*Row, "TimeInSec"), UnixTimeText(*Row, "StartUTC"), Row->SessionId});
			}
			if (Found != SubFlows.end())
			{
				SubFlows.erase(Found);
			}
		};
		for (const FStoredEvent& Row : Events)
		{
			if (IsFlow(Row))
			{
				Table.AddRow({AttributeText(Row, "FlowName"), "", AttributeText(Row, "Success"), SecondsText(Row, "WallTimeInSec"),
					UnixTimeText(Row, "StartUTC"), Row.SessionId});
				AddSubFlows(AttributeText(Row, "FlowGUID"));
			}
		}
		// Sub-flows whose flow event never arrived.
		while (!SubFlows.empty())
		{
			// A group is created only by adding a sub-flow to it, so front() exists. The first
			// sub-flow lends its flow name and session ID to the substitute flow row.
			const FStoredEvent& First = *SubFlows.begin()->second.front();
			Table.AddRow({AttributeText(First, "FlowName"), "", "(no flow event)", "", "", First.SessionId});
			// Each turn removes one group, which is what ends the loop. The argument is the key
			// inside the map and is destroyed by that removal, so the lambda must not read it
			// afterwards.
			AddSubFlows(SubFlows.begin()->first);
		}
		return Table.IsEmpty() ? "  (none)\n" : Table.Render("  ");
	}

	std::string RenderSummaries(const std::vector<FStoredEvent>& Events)
	{
		std::string Out;
		int32 Number = 0;
		for (const FStoredEvent& Row : Events)
		{
			if (Row.Event.Name != SummaryEventName)
			{
				continue;
			}
			Out += "  " + std::to_string(++Number) + ". session " + CellText(Row.SessionId) + " of " + CellText(Row.AppId) + " " + CellText(Row.AppVersion) +
				", user " + CellText(Row.UserId) + ", received " + Row.ReceivedUtc + "\n";
			FTextTable Table({"Attribute", "Value", "Kind"});
			for (const FCollectorAttribute& Attribute : Row.Event.Attributes)
			{
				// The kind separates values that look alike as text: the string "5" and the number
				// 5 both show as 5.
				Table.AddRow({Attribute.Name, FCollectorReport::ValueText(Attribute.Value), KindText(Attribute.Value)});
			}
			Out += Table.Render("    ");
		}
		return Number == 0 ? "  (none)\n" : Out;
	}

	// An empty RepeatsDropped leaves the repeats line out, while zero still prints it.
	std::string RenderAll(const std::vector<FStoredEvent>& Events, std::optional<int64> RepeatsDropped)
	{
		std::set<int64> Requests;
		std::set<std::string> Sessions;
		for (const FStoredEvent& Row : Events)
		{
			Requests.insert(Row.RequestId);
			// Counts session IDs alone, so the headline can give fewer sessions than the session
			// table has rows. Three events with request IDs 7, 7 and 8 from one session read "3
			// events in 2 requests from 1 sessions".
			Sessions.insert(Row.SessionId);
		}
		std::string Out = "Collector report: " + std::to_string(Events.size()) + " events in " + std::to_string(Requests.size()) + " requests from " +
			std::to_string(Sessions.size()) + " sessions\n";
		if (RepeatsDropped)
		{
			Out += "Repeats dropped: " + std::to_string(*RepeatsDropped) + " (uploads whose Idempotency-Key was stored before)\n";
		}
		if (Events.empty())
		{
			return Out + "\nNothing was received.\n";
		}
		Out += "\nEvents per name\n" + RenderEventsPerName(Events);
		Out += "\nSessions\n" + RenderSessions(Events);
		Out += "\nFlows\n" + RenderFlows(Events);
		Out += "\nSession summaries\n" + RenderSummaries(Events);
		return Out;
	}
}

std::string FCollectorReport::Render(const FCollectorStore& Store)
{
	std::vector<FStoredEvent> Events;
	std::string Error;
	if (!Store.ReadEvents(Events, Error))
	{
		return "The collector database cannot be read: " + Error + "\n";
	}
	// Events and repeats are read by separate calls, so with a server still writing, the two need
	// not describe the same moment.
	return Render(Events, Store.CountRepeats());
}

std::string FCollectorReport::Render(const std::vector<FStoredEvent>& Events)
{
	return RenderAll(Events, std::nullopt);
}

std::string FCollectorReport::Render(const std::vector<FStoredEvent>& Events, int64 RepeatsDropped)
{
	return RenderAll(Events, RepeatsDropped);
}

std::vector<FCollectorSessionSummary> FCollectorReport::ReadSessionSummaries(const FCollectorStore& Store)
{
	std::vector<FStoredEvent> Events;
	std::string Error;
	std::vector<FCollectorSessionSummary> Summaries;
	// A failed read drops the error text and returns an empty list, which a caller cannot tell
	// from a store without summaries.
	if (Store.ReadEvents(Events, Error))
	{
		for (FStoredEvent& Row : Events)
		{
			if (Row.Event.Name == SummaryEventName)
			{
				// The rows are local to this call, so their attributes can be moved out;
				// Row.Event.Attributes must not be read after this.
				Summaries.push_back({Row.SessionId, Row.ReceivedUtc, std::move(Row.Event.Attributes)});
			}
		}
	}
	return Summaries;
}

std::string FCollectorReport::ValueText(const nlohmann::json& Value)
{
	// Strings skip dump and so get no quotes or escapes. For the rest, -1 keeps the JSON on one
	// line, and the replace handler substitutes invalid UTF-8 where dump would otherwise throw.
	return Value.is_string() ? Value.get<std::string>() : Value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
