// Export macro of the host core library. Everything this library shares with other libraries and
// programs is marked HOSTCORE_API; everything else stays hidden (the library builds with hidden
// visibility by default).
#pragma once

#if defined(HOSTCORE_BUILD)
#define HOSTCORE_API __attribute__((visibility("default")))
#else
#define HOSTCORE_API __attribute__((visibility("default")))
#endif
