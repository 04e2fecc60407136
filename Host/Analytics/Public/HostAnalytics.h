// The whole host analytics library: the event attribute type, the LogAnalytics category and the
// session property store. Include this one header.
#pragma once

#include "AnalyticsEventAttribute.h"
#include "AnalyticsPropertyStore.h"
