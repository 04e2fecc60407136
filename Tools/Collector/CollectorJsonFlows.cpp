// The flows of a session and the recorded time of an event, for the JSON documents.
#include "CollectorJson.h"

#include "DateTime.h"

#include <cmath>
#include <cstdio>
#include <map>

namespace
{
	using FJson = nlohmann::json;

	// IsKind is the type test the value must pass, such as is_number. A missing attribute and one
	// of the wrong type both give null, so a reader of the document meets either the expected type
	// or null.
	FJson AttributeOr(const FStoredEvent& Row, const char* Name, bool (FJson::*IsKind)() const noexcept)
	{
		const FJson* Value = Row.FindAttribute(Name);
		return Value && ((*Value).*IsKind)() ? *Value : FJson(nullptr);
	}

	// A text attribute, or "" when it is missing or not text.
	std::string TextOf(const FStoredEvent& Row, const char* Key)
	{
		const FJson* Value = Row.FindAttribute(Key);
		return Value && Value->is_string() ? Value->get<std::string>() : std::string();
	}

	// StartUTC (seconds since 1970) as a UTC time; null when it is not a plausible number.
	FJson StartText(const FStoredEvent& Row)
	{
		const FJson* Value = Row.FindAttribute("StartUTC");
		// The order matters: get<double> throws on a value that is not a number, so the type is
		// tested first. The range is tested before the conversion below, because llround has no
		// defined result for a value that does not fit.
		if (!Value || !Value->is_number() || !std::isfinite(Value->get<double>()) || std::fabs(Value->get<double>()) > 2.5e11)
		{
			return nullptr;
		}
		const auto Ticks = int64(std::llround(Value->get<double>() * double(FTimespan::TicksPerSecond)));
		return FDateTime(FDateTime::UnixEpochTicks + Ticks).ToIso8601().ToUTF8();
	}

	// Flows and sub-flows share this shape and differ only in the attribute names passed in. A
	// sub-flow therefore has a "sub_flows" list too, which stays empty.
	FJson FlowJson(const FStoredEvent& Row, const char* NameKey, const char* GuidKey, const char* SecondsKey)
	{
		return {{"name", TextOf(Row, NameKey)}, {"guid", TextOf(Row, GuidKey)}, {"start_utc", StartText(Row)},
			{"seconds", AttributeOr(Row, SecondsKey, &FJson::is_number)}, {"success", AttributeOr(Row, "Success", &FJson::is_boolean)},
			{"sub_flows", FJson::array()}};
	}

	bool IsSubFlow(const FStoredEvent& Row) { return Row.FindAttribute("SubFlowGUID") != nullptr; }
	// A sub-flow's event names its parent in "FlowGUID" as well, so sub-flows must be ruled out
	// first.
	bool IsFlow(const FStoredEvent& Row) { return !IsSubFlow(Row) && Row.FindAttribute("FlowGUID") && Row.FindAttribute("WallTimeInSec"); }
}

// Two passes let a sub-flow arrive before the event of its flow. With sub-flow S1 of G1, then flow
// G1, then sub-flow S2 of G2, the first pass puts G1 at 0; the second adds S1 to it and appends an
// entry for G2 at 1 to hold S2.
FJson FCollectorJson::Flows(const std::vector<FStoredEvent>& Events)
{
	FJson Flows = FJson::array();
	// Where each flow's entry sits in Flows, by its GUID.
	std::map<std::string, size_t> FlowIndex;
	for (const FStoredEvent& Row : Events)
	{
		// Flows.size() is taken before the push, so it is the position the new entry will get. A
		// second event with the same GUID is not inserted, and the first one stands.
		if (IsFlow(Row) && FlowIndex.try_emplace(TextOf(Row, "FlowGUID"), Flows.size()).second)
		{
			Flows.push_back(FlowJson(Row, "FlowName", "FlowGUID", "WallTimeInSec"));
		}
	}
	for (const FStoredEvent& Row : Events)
	{
		if (!IsSubFlow(Row))
		{
			continue;
		}
		const auto [Found, bNew] = FlowIndex.try_emplace(TextOf(Row, "FlowGUID"), Flows.size());
		if (bNew)
		{
			// A flow that never ended, or whose event was lost: only its sub-flows tell of it.
			FJson Orphan = FlowJson(Row, "FlowName", "FlowGUID", "");
			// FlowJson read these two from the sub-flow's event, where they describe the sub-flow
			// and not its flow.
			Orphan["start_utc"] = nullptr;
			Orphan["success"] = nullptr;
			Flows.push_back(std::move(Orphan));
		}
		Flows[Found->second]["sub_flows"].push_back(FlowJson(Row, "SubFlowName", "SubFlowGUID", "TimeInSec"));
	}
	return Flows;
}

std::optional<std::string> FCollectorJson::RecordedUtc(const std::string& ReceivedUtc, const std::optional<std::string>& DateOffset)
{
	int Year = 0, Month = 0, Day = 0, Hour = 0, Minute = 0, Second = 0, Millisecond = 0;
	int AgeHours = 0, AgeMinutes = 0, AgeSeconds = 0, AgeMilliseconds = 0;
	char End = 0;
	// The length is checked as well because sscanf widths are upper limits, so shorter fields
	// would also be read. The count of 8 includes the closing letter.
	if (!DateOffset || !IsValidDateOffset(*DateOffset) || ReceivedUtc.size() != 24
		|| std::sscanf(ReceivedUtc.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3d%c", &Year, &Month, &Day, &Hour, &Minute, &Second, &Millisecond, &End) != 8
		|| End != 'Z' || !FDateTime::Validate(Year, Month, Day, Hour, Minute, Second, Millisecond)
		|| std::sscanf(DateOffset->c_str(), "+%2d:%2d:%2d.%3d", &AgeHours, &AgeMinutes, &AgeSeconds, &AgeMilliseconds) != 4)
	{
		return std::nullopt;
	}
	// For +01:02:03.004 this is (1 * 60 + 2) * 60 + 3 = 3723 seconds, so 3723004 ms; an arrival at
	// 12:00:00.000 was then recorded at 10:57:56.996.
	const int64 AgeMs = ((AgeHours * 60LL + AgeMinutes) * 60LL + AgeSeconds) * 1000LL + AgeMilliseconds;
	const FDateTime Received(Year, Month, Day, Hour, Minute, Second, Millisecond);
	return (Received - FTimespan(AgeMs * FTimespan::TicksPerMillisecond)).ToIso8601().ToUTF8();
}
