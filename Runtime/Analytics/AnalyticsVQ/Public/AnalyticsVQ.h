// The AnalyticsVQ module object and the only factory of providers. The host's module loader makes
// it through InitializeModule and starts it; host code (and the session summary sender) asks it for
// providers, which it builds inside thread-safe shared pointers and does not keep.
//
// Threads: StartupModule and ShutdownModule come from the module manager's thread. The factory
// keeps no state, but a new provider ticks on the core ticker at once, so call it on the thread
// that drives that ticker. Nothing blocks.
#pragma once

#include "AnalyticsVQApi.h"
#include "HostCore.h"
#include "ModuleManager.h"

class IAnalyticsProviderVQ;

class ANALYTICSVQ_API FAnalyticsVQ : public IModuleInterface
{
public:
	// How a provider talks to its collector; the factory fills it and the provider keeps a copy.
	struct Config
	{
		// Application key, sent as "AppID"; required.
		FString APIKeyVQ;
		// Base URL of the collector; empty makes a provider that sends nothing.
		FString APIServerVQ;
		// Alternative collectors that retries may switch to; their count is the retry limit.
		TArray<FString> AltAPIServersVQ;
		// Application version; empty means the build version, "%VERSION%" is replaced by it.
		FString AppVersionVQ;
		// True: each event leaves at once as its own GET. False: events are batched as JSON.
		bool UseLegacyProtocol = false;
		// Collector environment; empty means "datasink-binary" for the JSON protocol.
		FString AppEnvironment;
		// Collector upload type; empty means "vqeventstream" for the JSON protocol.
		FString UploadType;
		// Seconds between timed flushes; negative means 60.
		float FlushIntervalSeconds = -1.0f;
		// Soft bound of one payload in bytes; negative means the event cache's default.
		int32 MaximumPayloadSize = -1;
		// Bytes reserved for each new payload; negative means MaximumPayloadSize.
		int32 PreallocatedPayloadSize = -1;
	};

	// Answers one configuration key (the flag tells whether it is required); empty when it has none.
	using FConfigDelegate = TDelegate<FString(const FString& KeyName, bool bIsValueRequired)>;

	~FAnalyticsVQ() override;

	// Loads the host module "HTTP"; a failed load is fatal in the module manager.
	void StartupModule() override;
	// Does nothing: providers outlive the module object on their own.
	void ShutdownModule() override;

	// Asks the callback for the keys and builds a provider from the answers; null when the
	// callback is unbound or gives no key. The caller owns the result.
	virtual TSharedPtr<IAnalyticsProviderVQ, ESPMode::ThreadSafe> CreateAnalyticsProvider(const FConfigDelegate& GetConfigValue) const;
	// Builds a provider from a copy of ProviderConfig; null (with a warning) when it has no key.
	virtual TSharedPtr<IAnalyticsProviderVQ, ESPMode::ThreadSafe> CreateAnalyticsProvider(const Config& ProviderConfig) const;
};

// The module's entry, found by the module loader with dlsym: a new module object that the host owns.
extern "C" ANALYTICSVQ_API IModuleInterface* InitializeModule();

// The provider interface needs Config complete, so it comes after the module class.
#include "IAnalyticsProviderVQ.h"
