// What the sources of the collector server share: its log category, the path of the collector
// protocol and the count behind a request's log line.
//
// Threads: constants; the category may log from any thread.
#pragma once

#include "Logging.h"

HOST_DECLARE_LOG_CATEGORY(, LogCollector, Log, VeryVerbose)

inline constexpr const char* CollectorPath = "/datavane/api/v1/public/data";

// The events that the request being answered on this thread stored, for its log line; the line
// sets it back to 0.
inline thread_local int64 EventsStoredOnThisThread = 0;
