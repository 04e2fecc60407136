// Export macro of the AnalyticsVQ module. Everything this library shares with other libraries and
// programs is marked ANALYTICSVQ_API; everything else stays hidden (the library builds with hidden
// visibility by default).
#pragma once

#if defined(ANALYTICSVQ_BUILD)
#define ANALYTICSVQ_API __attribute__((visibility("default")))
#else
#define ANALYTICSVQ_API __attribute__((visibility("default")))
#endif
