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
}

bool FAnalyticsProviderVQ::Tick(float /*DeltaTime*/)
{
	HttpRetryManager->Update();
	// Read once for the whole tick: resends and the flush schedule follow the same clock, whose
	// few milliseconds of resolution are plenty for them and cost a fraction of a precise read.
	const double Now = FPlatformTime::CoarseSeconds();
	// The idle frame ends here, on atomics alone; TickWork is given what was found.
	FPayloadJournal* Journal = Delivery->GetJournal();
	const bool bDue = Delivery->IsDue(Now);
	const bool bNeedsSpare = Journal && !Journal->HasSpare() && bRecordedAny.load(std::memory_order_relaxed);
	const bool bMayFlush = EventCache.MayFlush();
	if (!bDue && !bNeedsSpare && !bMayFlush)
	{
		return true;
	}
	return TickWork(Now, bDue, bNeedsSpare ? Journal : nullptr, bMayFlush);
}

__attribute__((noinline)) bool FAnalyticsProviderVQ::TickWork(double Now, bool bDue, FPayloadJournal* NeedsSpare, bool bMayFlush)
{
	// Resends read spool files and start requests: not under the cache's lock.
	if (bDue && CanSend())
	{
		Delivery->Tick(Now);
	}
	if (NeedsSpare)
	{
		// A payload began since the last tick: the next one finds its file and its buffer ready.
		NeedsSpare->PrepareSpare();
		EventCache.PrepareSpareBuffer();
	}
	// Past here the cache locks itself only to merge what was recorded and to hand over a
	// payload; the request is built and sent unlocked.
	if (!bMayFlush)
	{
		return true;
	}
	const bool bQueued = EventCache.HasFlushesQueued();
	if (!bQueued && (!EventCache.CanFlush() || Now < NextFlushTime))
	{
		return true;
	}
	// Payloads the ticks cannot take as fast as they come wait in the spool, not in memory;
	// without a spool they stay queued while the collector keeps up, and past the bound are
	// dropped and counted once it does not.
	FAnalyticsDelivery::FPayload Excess;
	const bool bMoveExcess = Delivery->GetJournal() || Delivery->IsStalled(Now);
	while (bMoveExcess && EventCache.GetNumFlushesQueued() > Delivery->GetSettings().MaxPendingPayloads && TakePayload(Excess))
	{
		Delivery->Park(std::move(Excess));
		Excess = FAnalyticsDelivery::FPayload();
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

bool FAnalyticsProviderVQ::CanSend() const
{
	return !Config.APIServerVQ.IsEmpty() && IsHttpModuleLoaded();
}

bool FAnalyticsProviderVQ::FlushOnce()
{
	if (!EventCache.CanFlush() || !IsHttpModuleLoaded())
	{
		return false;
	}
	FAnalyticsDelivery::FPayload Payload;
	if (!TakePayload(Payload))
	{
		// Another thread took the payload between the two calls.
		return false;
	}
	Delivery->Submit(std::move(Payload));
	return true;
}

bool FAnalyticsProviderVQ::TakePayload(FAnalyticsDelivery::FPayload& Out)
{
	uint64 Ticket = 0;
	TArray<uint8> Built = EventCache.TakePayload(Out.NumEvents, Ticket, &Out.Events);
	if (Built.IsEmpty())
	{
		return false;
	}
	// The buffer it was built in goes out; once the collector has answered, the completion hands
	// it back to the cache for a later payload.
	Out.Bytes = std::move(Built);
	FPayloadJournal* Journal = Delivery->GetJournal();
	FPayloadJournal::FFinished Kept = Ticket != 0 && Journal ? Journal->TakeFinished(Ticket) : FPayloadJournal::FFinished();
	if (Kept.File)
	{
		Out.File = std::move(Kept.File);
		Out.Key = Kept.Key;
		Out.Params = std::move(Kept.Params);
	}
	else
	{
		Out.Key = FGuid::NewGuid();
		// A no-cache record takes payloads on its own thread: the published identity, not the
		// ticker thread's.
		Out.Params = RecordState.Read().Identity;
	}
	return true;
}

TSharedRef<IHttpRequest> FAnalyticsProviderVQ::MakePayloadRequest(FAnalyticsDelivery::FPayload& Payload, FHttpRequestCompleteDelegate& After)
{
	const FRecordState& State = RecordState.Read();
	const FDeliveryParams& Id = Payload.Params;
	const FString Path = FString::Printf(TEXT("datavane/api/v1/public/data?SessionID=%s&AppID=%s&AppVersion=%s&UserID=%s&AppEnvironment=%s&UploadType=%s"),
		*FGenericPlatformHttp::UrlEncode(Id.SessionID), *FGenericPlatformHttp::UrlEncode(Id.AppID),
		*FGenericPlatformHttp::UrlEncode(Id.AppVersion), *FGenericPlatformHttp::UrlEncode(Id.UserID),
		*FGenericPlatformHttp::UrlEncode(Id.AppEnvironment), *FGenericPlatformHttp::UrlEncode(Id.UploadType));

	if (HOST_LOG_ACTIVE(LogAnalytics, VeryVerbose))
	{
		const FString PayloadText = FString::FromUTF8(reinterpret_cast<const ANSICHAR*>(Payload.Bytes.GetData()), Payload.Bytes.Num());
		const FString Message = FString::Printf(TEXT("[%s] AnalyticsVQ URL:datavane/api/v1/public/data?SessionID=%s&AppID=%s&AppVersion=%s&UserID=%s&AppEnvironment=%s&UploadType=%s. Payload:%s"),
			*State.Identity.AppID, *Id.SessionID, *Id.AppID, *Id.AppVersion, *Id.UserID, *Id.AppEnvironment, *Id.UploadType, *PayloadText);
		HOST_LOG(LogAnalytics, VeryVerbose, TEXT("%s"), *Message);
	}

	TSharedRef<IHttpRequest> Request = CreateRetryRequest(State);
	Request->SetHeader(TEXT("Content-Type"), TEXT("application/json; charset=utf-8"));
	Request->SetHeader(TEXT("User-Agent"), GetUserAgent());
	// Last, so that no additional header can replace it: the collector keeps one copy per key.
	Request->SetHeader(TEXT("Idempotency-Key"), Payload.Key.ToString(EGuidFormats::DigitsWithHyphens));
	FString URL = State.APIServer;
	URL.PathAppend(*Path, Path.Len());
	Request->SetURL(URL);
	Request->SetVerb(TEXT("POST"));
	Request->SetContent(std::move(Payload.Bytes));
	After = MakeCompletion();
	return Request;
}

void FAnalyticsProviderVQ::SendLegacyEvent(const FRecordState& State, const FString& EventName, const TArray<FAnalyticsEventAttribute>& Attributes)
{
	if (!IsHttpModuleLoaded())
	{
		Delivery->CountDrop(EDeliveryDrop::LegacyFailed, 1);
		return;
	}

	FString AttributeParams;
	int32 ParamIndex = 0;
	const auto AppendParam = [&AttributeParams, &ParamIndex](const FAnalyticsEventAttribute& Attribute) {
		AttributeParams += FString::Printf(TEXT("&AttributeName%d=%s&AttributeValue%d=%s"), ParamIndex,
			*FGenericPlatformHttp::UrlEncode(Attribute.GetName()), ParamIndex, *FGenericPlatformHttp::UrlEncode(Attribute.GetValue()));
		++ParamIndex;
	};
	// One copy, so that a concurrent SetDefaultAttributes cannot change the list half-way.
	for (const FAnalyticsEventAttribute& Attribute : EventCache.GetDefaultAttributes())
	{
		AppendParam(Attribute);
	}
	for (const FAnalyticsEventAttribute& Attribute : Attributes)
	{
		AppendParam(Attribute);
	}

	const FDeliveryParams& Id = State.Identity;
	HOST_LOG(LogAnalytics, VeryVerbose, TEXT("[%s] AnalyticsVQ URL:SendEvent.1?SessionID=%s&AppID=%s&AppVersion=%s&UserID=%s&EventName=%s%s"),
		*Id.AppID, *Id.SessionID, *Id.AppID, *Id.AppVersion, *Id.UserID, *EventName, *AttributeParams);

	TSharedRef<IHttpRequest> Request = CreateRetryRequest(State);
	Request->SetHeader(TEXT("Content-Type"), TEXT("text/plain"));
	Request->SetURL(State.APIServer + FString::Printf(TEXT("SendEvent.1?SessionID=%s&AppID=%s&AppVersion=%s&UserID=%s&EventName=%s%s"),
		*FGenericPlatformHttp::UrlEncode(Id.SessionID), *FGenericPlatformHttp::UrlEncode(Id.AppID),
		*FGenericPlatformHttp::UrlEncode(Id.AppVersion), *FGenericPlatformHttp::UrlEncode(Id.UserID),
		*FGenericPlatformHttp::UrlEncode(EventName), *AttributeParams));
	Request->SetVerb(TEXT("GET"));
	Request->OnProcessRequestComplete() = Delivery->LegacyCompletion(MakeCompletion());
	Request->ProcessRequest();
}

TSharedRef<IHttpRequest> FAnalyticsProviderVQ::CreateRetryRequest(const FRecordState& State)
{
	// The retry limit is the number of alternative servers; it is passed with each request because
	// SetAPIServers may change that number after the manager was made.
	TSharedRef<IHttpRequest> Request = HttpRetryManager->CreateRequest(
		FHttpRetrySystem::FRetryLimitCountSetting(State.RetryLimit),
		FHttpRetrySystem::FRetryTimeoutRelativeSecondsSetting(),
		FHttpRetrySystem::FRetryResponseCodes(),
		FHttpRetrySystem::FRetryVerbs(),
		State.RetryDomains);
	for (const auto& Header : State.AdditionalHeaders)
	{
		Request->SetHeader(Header.Key, Header.Value);
	}
	return Request;
}

FHttpRequestCompleteDelegate FAnalyticsProviderVQ::MakeCompletion()
{
	// During destruction no handler is bound; otherwise it holds only a weak reference.
	if (bDestroying)
	{
		return FHttpRequestCompleteDelegate();
	}
	if (TSharedPtr<FAnalyticsProviderVQ, ESPMode::ThreadSafe> Self = AsWeak().Pin())
	{
		return FHttpRequestCompleteDelegate::CreateThreadSafeSP(Self, &FAnalyticsProviderVQ::OnRequestComplete);
	}
	return FHttpRequestCompleteDelegate();
}

void FAnalyticsProviderVQ::OnRequestComplete(FHttpRequestPtr Request, FHttpResponsePtr Response, bool /*bSucceeded*/)
{
	// Delivery has handled the outcome (and copied the bytes of a payload to resend): no one
	// reads the body any more.
	if (Request.IsValid() && Response.IsValid())
	{
		EventCache.RecycleBuffer(Request->TakeContent());
	}
	if (!HOST_LOG_ACTIVE(LogAnalytics, VeryVerbose))
	{
		return;
	}
	const FString URL = Request.IsValid() ? Request->GetURL() : FString();
	const FString& Key = RecordState.Read().Identity.AppID;
	if (Response.IsValid())
	{
		HOST_LOG(LogAnalytics, VeryVerbose, TEXT("[%s] VQ response for [%s]. Code: %d. Payload: %s"),
			*Key, *URL, Response->GetResponseCode(), *Response->GetContentAsString());
	}
	else
	{
		HOST_LOG(LogAnalytics, VeryVerbose, TEXT("[%s] VQ response for [%s]. No response"), *Key, *URL);
	}
}

FString FAnalyticsProviderVQ::GetUserAgent()
{
	const FScopeLock Guard(UserAgentLock);
	if (CachedUserAgent.IsEmpty() || CachedUserAgentVersion != FGenericPlatformHttp::GetDefaultUserAgentVersion())
	{
		const FAllowedUserAgentComments& Allowed = GetAllowedUserAgentComments();
		FDefaultUserAgentBuilder Builder = FGenericPlatformHttp::GetDefaultUserAgentBuilder();
		Builder.SetProjectName(TEXT("PROJECTNAME"));
		CachedUserAgent = Builder.BuildUserAgentString(Allowed.Project, Allowed.Platform);
		CachedUserAgentVersion = Builder.GetAgentVersion();
	}
	return CachedUserAgent;
}
