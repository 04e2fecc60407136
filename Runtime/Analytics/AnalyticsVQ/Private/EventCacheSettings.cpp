// The process-wide settings that every event cache reads: two console variables, each bound to a
// float here and registered when the module library is loaded (static initialisation).
#include "ConsoleManager.h"

namespace AnalyticsVQEventCacheSettings
{
	float PayloadPercentageOfMaxForWarning = 1.0f;
	float PayloadFlushTimeSecForWarning = 0.001f;
}

namespace
{
	FAutoConsoleVariableRef CVarPayloadPercentageOfMaxForWarning(
		TEXT("AnalyticsVQ.PayloadPercentageOfMaxForWarning"),
		AnalyticsVQEventCacheSettings::PayloadPercentageOfMaxForWarning,
		TEXT("Percentage of the maximum payload for an EventCache that will trigger a warning message, listing the events in the payload. This is intended to be used to investigate spammy or slow telemetry."),
		ECVF_Default);

	FAutoConsoleVariableRef CVarPayloadFlushTimeSecForWarning(
		TEXT("AnalyticsVQ.PayloadFlushTimeSecForWarning"),
		AnalyticsVQEventCacheSettings::PayloadFlushTimeSecForWarning,
		TEXT("Time in seconds that flushing an EventCache payload can take before it will trigger a warning message, listing the events in the payload. This is intended to be used to investigate spammy or slow telemetry."),
		ECVF_Default);
}
