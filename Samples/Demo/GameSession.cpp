#include "GameSession.h"

#include "AnalyticsVQ.h"
#include "GameLoop.h"

#include <chrono>
#include <thread>

namespace
{
	// Real time that the exit waits for deliveries at most, whatever the game time allows.
	constexpr auto ExitWaitRealTime = std::chrono::seconds(20);
	// Game seconds between timed uploads; events also leave whenever a payload fills up.
	constexpr float FlushIntervalSeconds = 10.0f;
	constexpr uint32 StoreCapacity = 4096;

	void SetShutdownType(FAnalyticsPropertyStore& Store, EAnalyticsSessionShutdownType Type)
	{
		Store.Set(FAnalyticsSessionSummaryManager::ShutdownTypeCodeProperty.Key, int32(Type));
	}
}

FGameSession::FGameSession(const FGameSessionSettings& Settings, FGameLoop& InLoop)
	: Loop(InLoop)
{
	MakeProvider(Settings);
	if (!Provider.IsValid())
	{
		return;
	}
	Flows.SetProvider(Provider);
	MakeSummaryManager(Settings);
}

FGameSession::~FGameSession()
{
	Finish();
}

void FGameSession::MakeProvider(const FGameSessionSettings& Settings)
{
	FAnalyticsVQ::Config Config;
	Config.APIKeyVQ = DemoAppId;
	Config.APIServerVQ = FString::FromUTF8(Settings.ServerUrl.c_str());
	Config.FlushIntervalSeconds = FlushIntervalSeconds;
	Provider = FModuleManager::LoadModuleChecked<FAnalyticsVQ>(TEXT("AnalyticsVQ")).CreateAnalyticsProvider(Config);
	if (!Provider.IsValid())
	{
		return;
	}
	if (Settings.OnEventRecorded)
	{
		Provider->AddEventRecordedCallback(Settings.OnEventRecorded);
	}
	Provider->SetUserId(Settings.UserId);
	Provider->SetDefaultEventAttributes({
		FAnalyticsEventAttribute(TEXT("BuildConfiguration"), TEXT("Development")),
		FAnalyticsEventAttribute(TEXT("GraphicsPreset"), TEXT("High")),
	});
	Provider->StartSession({ FAnalyticsEventAttribute(TEXT("LaunchedFrom"), TEXT("Desktop")) });
}

void FGameSession::MakeSummaryManager(const FGameSessionSettings& Settings)
{
	// One group per game session; its processes share the id (a GUID as 32 hex digits here, the
	// form the files use; a braced one would name the same group).
	GroupId = FGuid::NewGuid().ToString(EGuidFormats::Digits);
	const FAnalyticsVQ::Config& Config = Provider->GetConfig();
	SummaryManager = std::make_unique<FAnalyticsSessionSummaryManager>(Settings.ProcessName, GroupId, Provider->GetUserID(),
		Config.APIKeyVQ, Config.AppVersionVQ, Provider->GetSessionID(), Settings.StoreDir);
	Sender = Settings.MakeSummarySender ? Settings.MakeSummarySender(*Provider) : MakeShared<FAnalyticsSessionSummarySender>(*Provider);
	SummaryManager->SetSender(Sender);
	Store = SummaryManager->MakeStore(StoreCapacity);
	if (Store.IsValid())
	{
		SetShutdownType(*Store, EAnalyticsSessionShutdownType::AbnormalShutdown);
		Store->Flush();
	}
}

void FGameSession::Tick()
{
	if (SummaryManager)
	{
		SummaryManager->Tick();
	}
}

void FGameSession::FlushAndWait(float TimeoutSeconds)
{
	if (Provider.IsValid())
	{
		Provider->BlockUntilFlushed(TimeoutSeconds);
	}
}

void FGameSession::Finish()
{
	if (bFinished || !Provider.IsValid())
	{
		return;
	}
	bFinished = true;
	Flows.EndSession();
	if (Store.IsValid())
	{
		SetShutdownType(*Store, EAnalyticsSessionShutdownType::Shutdown);
		Store->Set(FAnalyticsSessionSummaryManager::IsUserLoggingOutProperty.Key, false);
		Store->Flush();
		Store.Reset();
	}
	// The summary goes out before the session ends: it then belongs to the provider's running
	// session and is recorded there, rather than through a second provider.
	if (SummaryManager)
	{
		SummaryManager->Shutdown(false);
	}
	Provider->EndSession();
	Provider->BlockUntilFlushed(10.0f);
	WaitForDeliveries();
	FinalStats = GetAnalyticsDeliveryStats(*Provider);
	// The manager's sender holds a plain reference to the provider, so the manager goes first.
	SummaryManager.reset();
	Sender.Reset();
	Provider.Reset();
}

void FGameSession::WaitForDeliveries()
{
	const auto RealEnd = std::chrono::steady_clock::now() + ExitWaitRealTime;
	const int32 MaxFrames = int32(ExitWaitSeconds * FGameLoop::FramesPerSecond);
	for (int32 Frame = 0; Frame < MaxFrames && std::chrono::steady_clock::now() < RealEnd;)
	{
		const FAnalyticsDeliveryStats Stats = GetAnalyticsDeliveryStats(*Provider);
		// A provider that resent an earlier launch's payloads has delivered more than it recorded.
		if (Stats.PayloadBytesInMemory == 0 && Stats.DeliveredEvents + Stats.DroppedEvents >= Stats.RecordedEvents)
		{
			return;
		}
		if (Stats.PayloadBytesInMemory > 0)
		{
			// A request is in flight: its answer comes on the HTTP thread, in real time.
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		}
		Loop.RunFrame([](int32) {});
		++Frame;
	}
}

FAnalyticsDeliveryStats FGameSession::GetDeliveryStats() const
{
	return Provider.IsValid() ? GetAnalyticsDeliveryStats(*Provider) : FinalStats;
}
