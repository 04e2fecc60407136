// The smallest host program of docs/embedding.md: loads the module, makes a provider, records
// events from the game thread and from a worker thread, ticks the core ticker as a frame loop
// does, ends the session and reads the provider's delivery counters.
//
// Usage: docs-example-FirstEvents COLLECTOR_URL
// Exit code: 0 when every recorded event was delivered, 1 otherwise, 2 for bad arguments.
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

	// docs:provider
	// A game hands the host its real command line; -LogCmds sets the level of each log category.
	FCommandLine::Set(TEXT("-LogCmds=\"LogAnalytics Warning, LogHttp Warning\""));
	FAnalyticsVQ& Module = FModuleManager::LoadModuleChecked<FAnalyticsVQ>(TEXT("AnalyticsVQ"));

	FAnalyticsVQ::Config Config;
	Config.APIKeyVQ = TEXT("MyGame.Dev");
	Config.APIServerVQ = FString::FromUTF8(Args[1]);
	Config.AppVersionVQ = TEXT("1.4.2");
	TSharedPtr<IAnalyticsProviderVQ> Provider = Module.CreateAnalyticsProvider(Config);
	if (!Provider.IsValid())
	{
		return 1; // only an empty APIKeyVQ gives no provider
	}
	Provider->SetUserId(TEXT("player-0042"));
	Provider->StartSession({ FAnalyticsEventAttribute(TEXT("LaunchedFrom"), TEXT("Desktop")) });
	// docs:end

	// docs:record
	Provider->RecordEvent(TEXT("LevelStart"), { FAnalyticsEventAttribute(TEXT("Map"), TEXT("forest")),
		FAnalyticsEventAttribute(TEXT("Attempt"), 3) });
	Provider->RecordProgression(TEXT("Complete"), TEXT("Tutorial"));

	// RecordEvent may be called on any thread; the provider keeps each thread's events in order.
	std::thread Streaming([Provider] {
		for (int32 Chunk = 0; Chunk < 5; ++Chunk)
		{
			Provider->RecordEvent(TEXT("ChunkStreamed"), { FAnalyticsEventAttribute(TEXT("Chunk"), Chunk) });
		}
	});
	Streaming.join();
	// docs:end

	// docs:frame
	// The host's frame loop: the provider uploads from the core ticker, never from RecordEvent.
	for (int32 Frame = 0; Frame < 120; ++Frame)
	{
		++GFrameCounter;
		FTSTicker::GetCoreTicker().Tick(1.0f / 60.0f);
	}
	// docs:end

	// docs:shutdown
	Provider->EndSession();             // records "SessionEnd" and flushes
	Provider->BlockUntilFlushed(5.0f);  // at exit: wait (bounded) for the uploads in flight
	const FAnalyticsDeliveryStats Stats = GetAnalyticsDeliveryStats(*Provider);
	std::printf("recorded %llu, delivered %llu, spooled %llu, dropped %llu\n", (unsigned long long)Stats.RecordedEvents,
		(unsigned long long)Stats.DeliveredEvents, (unsigned long long)Stats.SpooledEvents, (unsigned long long)Stats.DroppedEvents);
	// Delivered also counts what this launch resent for an earlier one, so it may exceed Recorded.
	const bool bAllDelivered = Stats.DroppedEvents == 0 && Stats.DeliveredEvents >= Stats.RecordedEvents;
	Provider.Reset();                   // never waits: anything unsent stays in the spool
	// docs:end
	return bAllDelivered ? 0 : 1;
}
