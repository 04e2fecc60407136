// What the two sources of the collector server share: its log category and the path of the
// collector protocol.
//
// Threads: constants; the category may log from any thread.
#pragma once

#include "Logging.h"

HOST_DECLARE_LOG_CATEGORY(, LogCollector, Log, VeryVerbose)

inline constexpr const char* CollectorPath = "/datavane/api/v1/public/data";
