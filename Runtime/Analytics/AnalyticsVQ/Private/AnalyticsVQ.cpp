// The module object, its loader entry and the provider factory.
#include "AnalyticsVQ.h"

#include "AnalyticsProviderVQ.h"

FAnalyticsVQ::~FAnalyticsVQ() = default;

void FAnalyticsVQ::StartupModule()
{
	// Every upload goes through the host's HTTP module.
	FModuleManager::LoadModuleChecked<IModuleInterface>(TEXT("HTTP"));
}

void FAnalyticsVQ::ShutdownModule()
{
}

TSharedPtr<IAnalyticsProviderVQ, ESPMode::ThreadSafe> FAnalyticsVQ::CreateAnalyticsProvider(const FConfigDelegate& GetConfigValue) const
{
	if (!GetConfigValue.IsBound())
	{
		HOST_LOG(LogAnalytics, Warning, TEXT("CreateAnalyticsProvider called with an unbound delegate"));
		return nullptr;
	}

	// Asked in this order; the key itself is checked by the Config overload.
	Config ProviderConfig;
	ProviderConfig.APIKeyVQ = GetConfigValue.Execute(TEXT("APIKeyVQ"), true);
	ProviderConfig.APIServerVQ = GetConfigValue.Execute(TEXT("APIServerVQ"), true);
	ProviderConfig.AppVersionVQ = GetConfigValue.Execute(TEXT("AppVersionVQ"), false);
	ProviderConfig.UseLegacyProtocol = FToBoolHelper::FromCStringWide(*GetConfigValue.Execute(TEXT("UseLegacyProtocol"), false));
	if (!ProviderConfig.UseLegacyProtocol)
	{
		ProviderConfig.AppEnvironment = GetConfigValue.Execute(TEXT("AppEnvironment"), true);
		ProviderConfig.UploadType = GetConfigValue.Execute(TEXT("UploadType"), true);
	}
	return CreateAnalyticsProvider(ProviderConfig);
}

TSharedPtr<IAnalyticsProviderVQ, ESPMode::ThreadSafe> FAnalyticsVQ::CreateAnalyticsProvider(const Config& ProviderConfig) const
{
	if (ProviderConfig.APIKeyVQ.IsEmpty())
	{
		HOST_LOG(LogAnalytics, Warning, TEXT("CreateAnalyticsProvider config not contain required parameter %s"), TEXT("APIKeyVQ"));
		return nullptr;
	}
	// One allocation for the object and its counts; it also links the provider's weak self-reference.
	TSharedRef<FAnalyticsProviderVQ, ESPMode::ThreadSafe> Provider = MakeShared<FAnalyticsProviderVQ, ESPMode::ThreadSafe>(ProviderConfig);
	// Ticks run only while the provider can be pinned, so its destruction (on whichever thread
	// drops the last reference) never overlaps a Tick.
	Provider->SetTickOwner(Provider);
	return Provider;
}

extern "C" IModuleInterface* InitializeModule()
{
	return new FAnalyticsVQ();
}
