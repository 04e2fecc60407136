// Export macro of the host HTTP library. Everything this library shares with other libraries and
// programs is marked HOSTHTTP_API; everything else stays hidden (the library builds with hidden
// visibility by default).
#pragma once

#if defined(HOSTHTTP_BUILD)
#define HOSTHTTP_API __attribute__((visibility("default")))
#else
#define HOSTHTTP_API __attribute__((visibility("default")))
#endif
