// The HTTP library's settings, kept in console variables (named in HttpModule.h, which also
// declares the library's log category). A request reads one snapshot of them when it starts and keeps it for all its attempts,
// so a setting changed mid-flight never affects a request already running.
//
// Threads: Current() reads plain values that the console writes; call it on the thread that
// changes the settings (the game thread, or the test), as ProcessRequest does.
#pragma once

#include "HostCore.h"
#include "HttpModule.h"

struct FHttpSettings
{
	// Transport limits of one attempt.
	double ConnectTimeoutSeconds = 10.0;
	double TotalTimeoutSeconds = 30.0;
	int32 LowSpeedLimitBytesPerSecond = 1;
	int32 LowSpeedTimeSeconds = 30;
	int32 MaxResponseBodyBytes = 1 << 20;
	int32 MaxConnectionsPerHost = 6;

	// Retry schedule.
	double RetryBackoffBaseSeconds = 1.0;
	double RetryBackoffMaxSeconds = 30.0;
	double RetryAfterMaxSeconds = 60.0;

	// The values of the console variables now, negative ones read as 0.
	static FHttpSettings Current();
};
