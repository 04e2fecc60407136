// Export macro of the host analytics library. Everything this library shares with other libraries and
// programs is marked HOSTANALYTICS_API; everything else stays hidden (the library builds with hidden
// visibility by default).
#pragma once

#if defined(HOSTANALYTICS_BUILD)
#define HOSTANALYTICS_API __attribute__((visibility("default")))
#else
#define HOSTANALYTICS_API __attribute__((visibility("default")))
#endif
