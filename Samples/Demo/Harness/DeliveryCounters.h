// The delivery counters of the demo's providers (GetAnalyticsDeliveryStats): the table the report
// shows, a column per provider, and the one line in which a child process tells its parent its
// provider's counters ("delivery" and the values in the table's order).
//
// Threads: pure functions.
#pragma once

#include "AnalyticsProviderVQDelivery.h"

#include <string>
#include <vector>

struct FProviderDelivery
{
	// What the report calls the provider ("game", "next launch").
	std::string Provider;
	FAnalyticsDeliveryStats Stats;
};

// The table: one row per counter, "recorded events" first, one column per provider.
std::string RenderDeliveryTable(const std::vector<FProviderDelivery>& Providers);

// "delivery <value> <value> ..." and back; ReadDeliveryLine returns false for any other line.
std::string MakeDeliveryLine(const FAnalyticsDeliveryStats& Stats);
bool ReadDeliveryLine(const std::string& Line, FAnalyticsDeliveryStats& Out);

// The events the provider recorded that it neither delivered nor dropped: they wait in memory,
// in flight or in the spool. A provider that delivered more, resending payloads of an earlier
// launch, shows 0.
uint64 WaitingEvents(const FAnalyticsDeliveryStats& Stats);
