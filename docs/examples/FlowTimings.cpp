// The flow tracker of docs/embedding.md: a level load timed as a flow with sub-flows, one of them
// on a worker thread, and a match flow left open that EndSession reports as a failure.
//
// Usage: docs-example-FlowTimings COLLECTOR_URL
// Exit code: 0 when every recorded event was delivered, 1 otherwise, 2 for bad arguments.
#include "AnalyticsFlowTracker.h"
#include "AnalyticsProviderVQDelivery.h"
#include "AnalyticsVQ.h"

#include <cstdio>
#include <thread>

int main(int ArgCount, char** Args)
{
	if (ArgCount != 2)
	{
		std::fprintf(stderr, "usage: %s COLLECTOR_URL\n", Args[0]);
		return 2;
	}
	FCommandLine::Set(TEXT("-LogCmds=\"LogAnalytics Warning, LogHttp Warning\""));
	FAnalyticsVQ& Module = FModuleManager::LoadModuleChecked<FAnalyticsVQ>(TEXT("AnalyticsVQ"));
	FAnalyticsVQ::Config Config;
	Config.APIKeyVQ = TEXT("MyGame.Dev");
	Config.APIServerVQ = FString::FromUTF8(Args[1]);

	// docs:tracker
	TSharedPtr<IAnalyticsProviderVQ> Provider = Module.CreateAnalyticsProvider(Config);
	if (!Provider.IsValid())
	{
		return 1;
	}
	Provider->StartSession({});
	// Event names and schema versions are the defaults: "Flow" and "SubFlow", both version 1.
	FAnalyticsFlowTracker Flows;
	Flows.SetProvider(Provider);   // a temporary works too: SetProvider(Module.CreateAnalyticsProvider(Config))
	// docs:end

	// docs:flows
	const FGuid Load = Flows.StartFlow(FName(TEXT("LevelLoad")));
	Flows.StartSubFlow(FName(TEXT("Geometry")), Load);
	// Sub-flows may start and end on any thread; this one names its flow by GUID.
	std::thread Shaders([&Flows, Load] {
		const FGuid Compile = Flows.StartSubFlow(FName(TEXT("ShaderCompile")), Load);
		Flows.EndSubFlow(Compile, true, { FAnalyticsEventAttribute(TEXT("Shaders"), 128) });
	});
	Shaders.join();
	Flows.EndSubFlow(FName(TEXT("Geometry")));
	// Ending a flow belongs to the ticker's thread: it records the flow event and flushes.
	Flows.EndFlow(Load, true, { FAnalyticsEventAttribute(TEXT("Map"), TEXT("forest")) });

	Flows.StartFlow(FName(TEXT("Match")));
	Flows.StartSubFlow(FName(TEXT("Round")));   // joins the newest open flow
	// docs:end

	for (int32 Frame = 0; Frame < 60; ++Frame)
	{
		++GFrameCounter;
		FTSTicker::GetCoreTicker().Tick(1.0f / 60.0f);
	}

	// docs:end-session
	// Open flows end now, newest first, as failures (their open sub-flows as successes first).
	Flows.EndSession();
	Provider->EndSession();
	Provider->BlockUntilFlushed(5.0f);
	// docs:end
	const FAnalyticsDeliveryStats Stats = GetAnalyticsDeliveryStats(*Provider);
	return Stats.DroppedEvents == 0 && Stats.DeliveredEvents >= Stats.RecordedEvents ? 0 : 1;
}
