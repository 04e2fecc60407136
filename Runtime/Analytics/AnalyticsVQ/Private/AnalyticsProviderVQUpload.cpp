// The provider's way out to the collector: the per-frame Tick that decides when a payload leaves,
// the single flush that POSTs one JSON payload, the one-GET-per-event legacy protocol, and what
// every request shares (retry manager, additional headers, a completion that only logs).
#include "AnalyticsProviderVQ.h"

#include "ConfigCache.h"
#include "ConsoleManager.h"
#include "DateTime.h"

#include <atomic>
#include <cmath>

namespace
{
	// Frame of the last flush made by any provider's Tick; shared by every provider.
	std::atomic<uint64> LastFlushFrame{ 0 };

	bool bPreventMultipleFlushesInOneFrame = true;
	FAutoConsoleVariableRef CVarPreventMultipleFlushesInOneFrame(
		TEXT("AnalyticsVQ.PreventMultipleFlushesInOneFrame"),
		bPreventMultipleFlushesInOneFrame,
		TEXT("When true, prevents more than one AnalyticsProviderVQ instance from flushing in the same frame, allowing the flush and HTTP cost to be amortized."),
		ECVF_Default);

	// Flag value 0x2000 of the host's console-variable flags.
	constexpr uint32 UserAgentCommentsFlags = 0x2000;
	TAutoConsoleVariable<bool> CVarUserAgentCommentsEnabled(
		TEXT("AnalyticsVQ.UserAgentCommentsEnabled"),
		true,
		TEXT("Whether comments are supported in the analytics user agent string"),
		UserAgentCommentsFlags);

	struct FAllowedUserAgentComments
	{
		TSet<FString> Project;
		TSet<FString> Platform;
	};

	TSet<FString> ReadAllowedComments(const TCHAR* Key)
	{
		TSet<FString> Allowed;
		if (CVarUserAgentCommentsEnabled.GetValueOnAnyThread() && GConfig)
		{
			TArray<FString> Entries;
			GConfig->GetArray(TEXT("Analytics"), Key, Entries, GEngineIni);
			for (const FString& Entry : Entries)
			{
				Allowed.Add(Entry);
			}
		}
		return Allowed;
	}

	// Read from the configuration once per process; later changes have no effect.
	const FAllowedUserAgentComments& GetAllowedUserAgentComments()
	{
		static const FAllowedUserAgentComments Comments{
			ReadAllowedComments(TEXT("AllowedUserAgentProjectComments")),
			ReadAllowedComments(TEXT("AllowedUserAgentPlatformComments")),
		};
		return Comments;
	}

	bool IsHttpModuleLoaded()
	{
		return FModuleManager::Get().IsModuleLoaded(TEXT("HTTP"));
	}

	// Holds the event cache's lock for a scope.
	struct FScopedCacheLock
	{
		explicit FScopedCacheLock(const FAnalyticsProviderVQEventCache& InCache) : Cache(InCache) { Cache.Lock(); }
		~FScopedCacheLock() { Cache.Unlock(); }
		const FAnalyticsProviderVQEventCache& Cache;
	};
}

bool FAnalyticsProviderVQ::Tick(float /*DeltaTime*/)
{
	HttpRetryManager->Update();

	const FScopedCacheLock Lock(EventCache);
	const double Now = FPlatformTime::Seconds();
	const bool bQueued = EventCache.HasFlushesQueued();
	if (!bQueued && (!EventCache.CanFlush() || Now < NextFlushTime))
	{
		return true;
	}
	if (GFrameCounter == LastFlushFrame.load(std::memory_order_relaxed) && bPreventMultipleFlushesInOneFrame)
	{
		HOST_LOG(LogAnalytics, Verbose, TEXT("[%s] Tried to flush, but another analytics provider has already flushed this frame. Deferring until next frame."), *Config.APIKeyVQ);
		return true;
	}

	FlushOnce();
	LastFlushFrame.store(GFrameCounter, std::memory_order_relaxed);

	if (!bQueued && Now >= NextFlushTime)
	{
		if (FlushIntervalSeconds > 0.0f)
		{
			// A tick late by several intervals makes one flush and skips the missed ones.
			const double Interval = FlushIntervalSeconds;
			NextFlushTime += (std::floor((Now - NextFlushTime) / Interval) + 1.0) * Interval;
		}
		else
		{
			// An interval of 0 keeps the timed flush due: every tick with cached events flushes.
			NextFlushTime = Now;
		}
	}
	return true;
}

bool FAnalyticsProviderVQ::FlushOnce()
{
	if (!EventCache.CanFlush() || !IsHttpModuleLoaded())
	{
		return false;
	}
	TArray<uint8> Payload = EventCache.FlushCacheUTF8();
	if (Payload.IsEmpty())
	{
		// Another thread took the payload between the two calls.
		return false;
	}

	const FString Path = FString::Printf(TEXT("datavane/api/v1/public/data?SessionID=%s&AppID=%s&AppVersion=%s&UserID=%s&AppEnvironment=%s&UploadType=%s"),
		*FGenericPlatformHttp::UrlEncode(SessionID), *FGenericPlatformHttp::UrlEncode(Config.APIKeyVQ),
		*FGenericPlatformHttp::UrlEncode(Config.AppVersionVQ), *FGenericPlatformHttp::UrlEncode(UserID),
		*FGenericPlatformHttp::UrlEncode(Config.AppEnvironment), *FGenericPlatformHttp::UrlEncode(Config.UploadType));

	if (HOST_LOG_ACTIVE(LogAnalytics, VeryVerbose))
	{
		const FString PayloadText = FString::FromUTF8(reinterpret_cast<const ANSICHAR*>(Payload.GetData()), Payload.Num());
		const FString Message = FString::Printf(TEXT("[%s] AnalyticsVQ URL:datavane/api/v1/public/data?SessionID=%s&AppID=%s&AppVersion=%s&UserID=%s&AppEnvironment=%s&UploadType=%s. Payload:%s"),
			*Config.APIKeyVQ, *SessionID, *Config.APIKeyVQ, *Config.AppVersionVQ, *UserID, *Config.AppEnvironment, *Config.UploadType, *PayloadText);
		HOST_LOG(LogAnalytics, VeryVerbose, TEXT("%s"), *Message);
	}

	TSharedRef<IHttpRequest> Request = CreateRetryRequest();
	Request->SetHeader(TEXT("Content-Type"), TEXT("application/json; charset=utf-8"));
	if (CachedUserAgent.IsEmpty() || CachedUserAgentVersion != FGenericPlatformHttp::GetDefaultUserAgentVersion())
	{
		RebuildUserAgent();
	}
	Request->SetHeader(TEXT("User-Agent"), CachedUserAgent);
	FString URL = Config.APIServerVQ;
	URL.PathAppend(*Path, Path.Len());
	Request->SetURL(URL);
	Request->SetVerb(TEXT("POST"));
	Request->SetContent(std::move(Payload));
	BindCompletion(*Request);
	Request->ProcessRequest();
	return true;
}

void FAnalyticsProviderVQ::SendLegacyEvent(const FString& EventName, const TArray<FAnalyticsEventAttribute>& Attributes)
{
	if (!IsHttpModuleLoaded())
	{
		return;
	}

	FString AttributeParams;
	int32 ParamIndex = 0;
	const auto AppendParam = [&AttributeParams, &ParamIndex](const FAnalyticsEventAttribute& Attribute) {
		AttributeParams += FString::Printf(TEXT("&AttributeName%d=%s&AttributeValue%d=%s"), ParamIndex,
			*FGenericPlatformHttp::UrlEncode(Attribute.GetName()), ParamIndex, *FGenericPlatformHttp::UrlEncode(Attribute.GetValue()));
		++ParamIndex;
	};
	{
		// Count and entries under one hold, so a concurrent SetDefaultAttributes cannot shrink the list.
		const FScopedCacheLock Lock(EventCache);
		const int32 DefaultCount = EventCache.GetDefaultAttributeCount();
		for (int32 Index = 0; Index < DefaultCount; ++Index)
		{
			AppendParam(EventCache.GetDefaultAttribute(Index));
		}
	}
	for (const FAnalyticsEventAttribute& Attribute : Attributes)
	{
		AppendParam(Attribute);
	}

	HOST_LOG(LogAnalytics, VeryVerbose, TEXT("[%s] AnalyticsVQ URL:SendEvent.1?SessionID=%s&AppID=%s&AppVersion=%s&UserID=%s&EventName=%s%s"),
		*Config.APIKeyVQ, *SessionID, *Config.APIKeyVQ, *Config.AppVersionVQ, *UserID, *EventName, *AttributeParams);

	TSharedRef<IHttpRequest> Request = CreateRetryRequest();
	Request->SetHeader(TEXT("Content-Type"), TEXT("text/plain"));
	Request->SetURL(Config.APIServerVQ + FString::Printf(TEXT("SendEvent.1?SessionID=%s&AppID=%s&AppVersion=%s&UserID=%s&EventName=%s%s"),
		*FGenericPlatformHttp::UrlEncode(SessionID), *FGenericPlatformHttp::UrlEncode(Config.APIKeyVQ),
		*FGenericPlatformHttp::UrlEncode(Config.AppVersionVQ), *FGenericPlatformHttp::UrlEncode(UserID),
		*FGenericPlatformHttp::UrlEncode(EventName), *AttributeParams));
	Request->SetVerb(TEXT("GET"));
	BindCompletion(*Request);
	Request->ProcessRequest();
}

TSharedRef<IHttpRequest> FAnalyticsProviderVQ::CreateRetryRequest()
{
	// The retry limit is the number of alternative servers; it is passed with each request because
	// SetAPIServers may change that number after the manager was made.
	TSharedRef<IHttpRequest> Request = HttpRetryManager->CreateRequest(
		FHttpRetrySystem::FRetryLimitCountSetting(uint32(Config.AltAPIServersVQ.Num())),
		FHttpRetrySystem::FRetryTimeoutRelativeSecondsSetting(),
		FHttpRetrySystem::FRetryResponseCodes(),
		FHttpRetrySystem::FRetryVerbs(),
		RetryDomains);
	for (const auto& Header : AdditionalHeaders)
	{
		Request->SetHeader(Header.Key, Header.Value);
	}
	return Request;
}

void FAnalyticsProviderVQ::BindCompletion(IHttpRequest& Request)
{
	// During destruction no handler is bound; otherwise it holds only a weak reference.
	if (bDestroying)
	{
		return;
	}
	if (TSharedPtr<FAnalyticsProviderVQ, ESPMode::ThreadSafe> Self = AsWeak().Pin())
	{
		Request.OnProcessRequestComplete() = FHttpRequestCompleteDelegate::CreateThreadSafeSP(Self, &FAnalyticsProviderVQ::OnRequestComplete);
	}
}

void FAnalyticsProviderVQ::OnRequestComplete(FHttpRequestPtr Request, FHttpResponsePtr Response, bool /*bSucceeded*/)
{
	if (!HOST_LOG_ACTIVE(LogAnalytics, VeryVerbose))
	{
		return;
	}
	const FString URL = Request.IsValid() ? Request->GetURL() : FString();
	if (Response.IsValid())
	{
		HOST_LOG(LogAnalytics, VeryVerbose, TEXT("[%s] VQ response for [%s]. Code: %d. Payload: %s"),
			*Config.APIKeyVQ, *URL, Response->GetResponseCode(), *Response->GetContentAsString());
	}
	else
	{
		HOST_LOG(LogAnalytics, VeryVerbose, TEXT("[%s] VQ response for [%s]. No response"), *Config.APIKeyVQ, *URL);
	}
}

void FAnalyticsProviderVQ::RebuildUserAgent()
{
	const FAllowedUserAgentComments& Allowed = GetAllowedUserAgentComments();
	FDefaultUserAgentBuilder Builder = FGenericPlatformHttp::GetDefaultUserAgentBuilder();
	Builder.SetProjectName(TEXT("PROJECTNAME"));
	CachedUserAgent = Builder.BuildUserAgentString(Allowed.Project, Allowed.Platform);
	CachedUserAgentVersion = Builder.GetAgentVersion();
}
