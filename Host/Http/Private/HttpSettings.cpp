// The console variables behind FHttpSettings. They are bound to plain globals that are never
// destroyed, so reading a setting stays safe even while the process exits.
#include "HttpSettings.h"

#include "ConsoleManager.h"

#include <algorithm>

HOST_DEFINE_LOG_CATEGORY(LogHttp);

namespace
{
	// The in-class defaults of FHttpSettings are the one place where default values are written.
	// This object must stay above the globals below, which copy from it, because variables in one
	// file are initialised from top to bottom.
	const FHttpSettings GDefaults;

	float GConnectTimeoutSeconds = float(GDefaults.ConnectTimeoutSeconds);
	float GTotalTimeoutSeconds = float(GDefaults.TotalTimeoutSeconds);
	int32 GLowSpeedLimitBytesPerSecond = GDefaults.LowSpeedLimitBytesPerSecond;
	int32 GLowSpeedTimeSeconds = GDefaults.LowSpeedTimeSeconds;
	int32 GMaxResponseBodyBytes = GDefaults.MaxResponseBodyBytes;
	int32 GMaxConnectionsPerHost = GDefaults.MaxConnectionsPerHost;
	float GRetryBackoffBaseSeconds = float(GDefaults.RetryBackoffBaseSeconds);
	float GRetryBackoffMaxSeconds = float(GDefaults.RetryBackoffMaxSeconds);
	float GRetryAfterMaxSeconds = float(GDefaults.RetryAfterMaxSeconds);

	// Each registration refers to its global by reference, so a value set in the console shows up
	// in the next call of Current(). The registrations stand after the globals, which therefore
	// already hold their defaults.
	FAutoConsoleVariableRef CVarConnectTimeout(TEXT("Http.ConnectTimeoutSeconds"), GConnectTimeoutSeconds,
		TEXT("Seconds an HTTP attempt may take to connect (0: libcurl's default)."));
	FAutoConsoleVariableRef CVarTotalTimeout(TEXT("Http.TotalTimeoutSeconds"), GTotalTimeoutSeconds,
		TEXT("Seconds a whole HTTP attempt may take, connecting included (0: no limit)."));
	FAutoConsoleVariableRef CVarLowSpeedLimit(TEXT("Http.LowSpeedLimitBytesPerSecond"), GLowSpeedLimitBytesPerSecond,
		TEXT("An HTTP attempt slower than this for Http.LowSpeedTimeSeconds is aborted (0: no check)."));
	FAutoConsoleVariableRef CVarLowSpeedTime(TEXT("Http.LowSpeedTimeSeconds"), GLowSpeedTimeSeconds,
		TEXT("Seconds below Http.LowSpeedLimitBytesPerSecond after which an HTTP attempt is aborted."));
	FAutoConsoleVariableRef CVarMaxResponseBody(TEXT("Http.MaxResponseBodyBytes"), GMaxResponseBodyBytes,
		TEXT("Largest HTTP response body kept; a longer body is cut at this size."));
	FAutoConsoleVariableRef CVarMaxConnections(TEXT("Http.MaxConnectionsPerHost"), GMaxConnectionsPerHost,
		TEXT("Most connections open to one host at a time (0: no limit); further requests queue."));
	FAutoConsoleVariableRef CVarBackoffBase(TEXT("Http.RetryBackoffBaseSeconds"), GRetryBackoffBaseSeconds,
		TEXT("Delay before the first HTTP retry; each later retry doubles it, with jitter."));
	FAutoConsoleVariableRef CVarBackoffMax(TEXT("Http.RetryBackoffMaxSeconds"), GRetryBackoffMaxSeconds,
		TEXT("Longest delay between HTTP retries."));
	FAutoConsoleVariableRef CVarRetryAfterMax(TEXT("Http.RetryAfterMaxSeconds"), GRetryAfterMaxSeconds,
		TEXT("Longest Retry-After that is waited for; a longer one ends the request without a retry."));

	// The order of the arguments matters: std::max returns its first argument when the comparison
	// is false, so a NaN reads as 0 just as -5 does.
	double NonNegative(float Value) { return std::max(0.0, double(Value)); }
	// The argument's type picks the overload, so whole numbers never pass through floating point.
	int32 NonNegative(int32 Value) { return std::max(0, Value); }
}

// Negative values are clamped here on reading, and the globals keep what was typed. With
// Http.TotalTimeoutSeconds at -1 the snapshot holds 0, which means no limit. A new setting needs a
// global, a registration and a line here; without that line the snapshot would keep the in-class
// default whatever the console says.
FHttpSettings FHttpSettings::Current()
{
	FHttpSettings Settings;
	Settings.ConnectTimeoutSeconds = NonNegative(GConnectTimeoutSeconds);
	Settings.TotalTimeoutSeconds = NonNegative(GTotalTimeoutSeconds);
	Settings.LowSpeedLimitBytesPerSecond = NonNegative(GLowSpeedLimitBytesPerSecond);
	Settings.LowSpeedTimeSeconds = NonNegative(GLowSpeedTimeSeconds);
	Settings.MaxResponseBodyBytes = NonNegative(GMaxResponseBodyBytes);
	Settings.MaxConnectionsPerHost = NonNegative(GMaxConnectionsPerHost);
	Settings.RetryBackoffBaseSeconds = NonNegative(GRetryBackoffBaseSeconds);
	Settings.RetryBackoffMaxSeconds = NonNegative(GRetryBackoffMaxSeconds);
	Settings.RetryAfterMaxSeconds = NonNegative(GRetryAfterMaxSeconds);
	return Settings;
}
