#include "CollectorFaults.h"

FCollectorFaults::FCollectorFaults(const FCollectorFaultSettings& InSettings)
	: Settings(InSettings)
	, Generator(InSettings.Seed)
{
}

FCollectorDecision FCollectorFaults::Next()
{
	const FScopeLock Guard(Lock);
	FCollectorDecision Decision;
	Decision.RequestNumber = ++Requests;
	// Drawn for every request, whatever the other faults decide, so that the requests a seed fails
	// do not shift when another fault is turned on.
	const bool bShareFails = Settings.FailShare > 0.0 && std::uniform_real_distribution<double>(0.0, 1.0)(Generator) < Settings.FailShare;
	if (Settings.DropEvery > 0 && Decision.RequestNumber % Settings.DropEvery == 0)
	{
		Decision.Fault = ECollectorFault::Drop;
	}
	else if ((Settings.FailEvery > 0 && Decision.RequestNumber % Settings.FailEvery == 0) || bShareFails)
	{
		Decision.Fault = ECollectorFault::Fail;
	}
	return Decision;
}
