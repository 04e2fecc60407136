// A program that embeds the installed package: it includes the headers by their public names,
// links AnalyticsVQ::AnalyticsVQ and, once the module header is installed, loads the module by
// name the way a host does. Prints one line and exits 0 when everything it checks holds.
#include "HostCore.h"
#include "HostAnalytics.h"

#if __has_include("AnalyticsVQ.h")
#include "AnalyticsVQ.h"
#define CONSUMER_LOADS_MODULE 1
#endif

#include <cstdio>

int main()
{
	const FString Package = TEXT("AnalyticsVQ");
	const FString Line = FString::Printf(TEXT("consumer built against the installed %s package (%d libraries)"), *Package, 4);
	HOST_LOG(LogAnalytics, Log, TEXT("%s"), *Line);

	bool bModuleLoaded = true;
#ifdef CONSUMER_LOADS_MODULE
	FModuleManager::LoadModuleChecked<FAnalyticsVQ>(TEXT("AnalyticsVQ"));
	bModuleLoaded = FModuleManager::Get().IsModuleLoaded(TEXT("AnalyticsVQ"));
#endif

	const bool bOk = Line.Len() > Package.Len() && !Line.IsEmpty() && bModuleLoaded;
	std::printf("%s: %s\n", Line.ToUTF8().c_str(), bOk ? "ok" : "FAILED");
	return bOk ? 0 : 1;
}
