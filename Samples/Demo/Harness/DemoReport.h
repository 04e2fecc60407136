// The demo's report: for each event name, how many events the demo recorded and how many of them
// the collector received; the scenario's own checks; the delivery counters of the demo's providers;
// then what the collector says of this run's sessions (events, requests and the uploads it dropped
// as repeats of a stored Idempotency-Key) and every "SessionSummary" that arrived, with its
// attributes. The run passes when every recorded event arrived and every check holds. When the
// collector cannot be asked (it is down, or has no JSON endpoints), only what was recorded is shown
// and nothing is compared.
//
// Threads: an object belongs to one thread.
#pragma once

#include "CollectorClient.h"
#include "DeliveryCounters.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

class FDemoReport
{
public:
	explicit FDemoReport(std::map<std::string, int64> InRecorded);

	// What arrived from this run's sessions.
	void SetArrivals(FArrivals InArrivals);
	// Why the arrivals are unknown, shown instead of the comparison.
	void SetArrivalsUnknown(std::string Reason);
	// True when what arrived is known.
	bool HasArrivals() const { return Arrivals.has_value(); }
	// A check of the scenario: shown with its outcome, and failing the run when it does not hold.
	void AddCheck(std::string Description, bool bPassed);
	// The counters of a provider of the run, shown in a column of their own, in the order given.
	void AddDelivery(FProviderDelivery Delivery);

	// The "SessionSummary" that arrived for SessionId (compared without regard to case); null when none.
	const FArrivedEvent* FindSummary(const std::string& SessionId) const;
	// The text of an attribute as the report shows it; empty when the event has none of that name.
	static std::string AttributeText(const FArrivedEvent& Event, const std::string& Name);

	// Events recorded and not received, per name (empty when the arrivals are unknown).
	std::map<std::string, int64> GetMissing() const;
	// Events received more often than recorded, per name: how many more.
	std::map<std::string, int64> GetSurplus() const;
	// True when nothing recorded is missing and every check holds.
	bool Passed() const;

	std::string Render() const;

private:
	std::string RenderEvents() const;
	std::string RenderChecks() const;
	std::string RenderVerdict() const;
	std::string RenderSessions() const;
	std::string RenderSummaries() const;
	std::map<std::string, int64> CountReceived() const;

	struct FCheck
	{
		std::string Description;
		bool bPassed = false;
	};

	std::map<std::string, int64> Recorded;
	std::optional<FArrivals> Arrivals;
	std::string UnknownReason;
	std::vector<FCheck> Checks;
	std::vector<FProviderDelivery> Deliveries;
};
