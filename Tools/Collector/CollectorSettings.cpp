/*
 * Range checks on a collector's settings, made one after another: the first that fails writes its
 * reason and ends the check, so OutReason names one problem and stays untouched when all pass.
 */
#include "CollectorSettings.h"

bool ValidateCollectorSettings(const FCollectorSettings& Settings, std::string& OutReason)
{
	const FCollectorFaultSettings& Faults = Settings.Faults;
	if (Settings.Port < 0 || Settings.Port > 65535)
	{
		OutReason = "port " + std::to_string(Settings.Port) + " is outside 0..65535";
		return false;
	}
	if (Settings.DatabasePath.empty())
	{
		OutReason = "the database path is empty (use \":memory:\" for a database in memory)";
		return false;
	}
	if (Settings.MaxBodyBytes == 0)
	{
		OutReason = "the body limit must be at least 1 byte";
		return false;
	}
	if (Settings.MaxConnections < 1 || Settings.MaxConnections > 1024)
	{
		OutReason = "the connection limit " + std::to_string(Settings.MaxConnections) + " is outside 1..1024";
		return false;
	}
	if (Settings.KeepAliveSeconds < 1)
	{
		OutReason = "the keep-alive time must be at least 1 second";
		return false;
	}
	// The upper limit works out at 3,600,000 ms, which still passes; 3,600,001 is refused.
	if (Settings.RequestTimeoutMs < 1 || Settings.RequestTimeoutMs > 3600 * 1000)
	{
		OutReason = "the request time limit of " + std::to_string(Settings.RequestTimeoutMs) + " ms is outside 1 ms..1 hour";
		return false;
	}
	// Written so that NaN fails too.
	if (!(Faults.FailShare >= 0.0 && Faults.FailShare <= 1.0))
	{
		OutReason = "the failure share " + std::to_string(Faults.FailShare) + " is outside 0..1";
		return false;
	}
	// Tested even when no failure is switched on: with FailEvery 0 and FailShare 0, a FailStatus
	// of 0 still makes the settings invalid.
	if (Faults.FailStatus < 200 || Faults.FailStatus > 599)
	{
		OutReason = "the failure status " + std::to_string(Faults.FailStatus) + " is outside 200..599";
		return false;
	}
	return true;
}
