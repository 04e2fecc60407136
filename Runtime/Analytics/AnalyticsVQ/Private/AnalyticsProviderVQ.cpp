// The provider object: construction from a configuration and the command line, sessions, the
// identity that every request carries, and the record path. The upload lives in
// AnalyticsProviderVQUpload.cpp.
#include "AnalyticsProviderVQ.h"

#include "App.h"
#include "CommandLine.h"
#include "DateTime.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

namespace
{
	constexpr float DefaultFlushIntervalSeconds = 60.0f;
	// The payload size that a spool file is first made for when the configuration leaves it to
	// the engine ini; a file grows when a payload needs more.
	constexpr int64 DefaultJournalPayloadBytes = 102400;

	// An empty version means the build version; "%VERSION%" inside one stands for it.
	FString NormalizeAppVersion(FString Version)
	{
		if (Version.IsEmpty())
		{
			return FApp::GetBuildVersion();
		}
		return Version.Replace(TEXT("%VERSION%"), FApp::GetBuildVersion(), ESearchCase::CaseSensitive);
	}

	// The application key names the game's account at the collector: a player's log shows it
	// only when LogAnalytics is at Verbose or beyond. Before, the key and After, or nothing.
	FString KeyText(const TCHAR* Before, const FString& Key, const TCHAR* After)
	{
		return HOST_LOG_ACTIVE(LogAnalytics, Verbose) ? FString(Before) + Key + After : FString();
	}

	// "[key] " before a line, or nothing.
	FString KeyTag(const FString& Key)
	{
		return KeyText(TEXT("["), Key, TEXT("] "));
	}

	bool SameIdentity(const FDeliveryParams& A, const FDeliveryParams& B)
	{
		const auto Same = [](const FString& X, const FString& Y) { return X.Equals(Y, ESearchCase::CaseSensitive); };
		return Same(A.SessionID, B.SessionID) && Same(A.AppID, B.AppID) && Same(A.AppVersion, B.AppVersion)
			&& Same(A.UserID, B.UserID) && Same(A.AppEnvironment, B.AppEnvironment) && Same(A.UploadType, B.UploadType);
	}

	bool SameServerList(const TArray<FString>& A, const TArray<FString>& B)
	{
		if (A.Num() != B.Num())
		{
			return false;
		}
		for (int32 Index = 0; Index < A.Num(); ++Index)
		{
			if (A[Index] != B[Index])
			{
				return false;
			}
		}
		return true;
	}
}

FAnalyticsProviderVQ::FAnalyticsProviderVQ(const FAnalyticsVQ::Config& ConfigValues)
	: FTSTickerObjectBase(0.0f, FTSTicker::GetCoreTicker())
	, Config(ConfigValues)
	, FlushIntervalSeconds(ConfigValues.FlushIntervalSeconds >= 0.0f ? ConfigValues.FlushIntervalSeconds : DefaultFlushIntervalSeconds)
	, NextFlushTime(FPlatformTime::Seconds() + FlushIntervalSeconds)
	, EventCache(ConfigValues.MaximumPayloadSize, ConfigValues.UseLegacyProtocol ? 0 : ConfigValues.PreallocatedPayloadSize)
{
	if (Config.APIKeyVQ.IsEmpty())
	{
		HOST_LOG(LogAnalytics, Fatal, TEXT("AnalyticsVQ: APIKey (%s) cannot be empty!"), *Config.APIKeyVQ);
	}

	HttpRetryManager = MakeShared<FHttpRetrySystem::FManager>(
		FHttpRetrySystem::FRetryLimitCountSetting(uint32(Config.AltAPIServersVQ.Num())),
		FHttpRetrySystem::FRetryTimeoutRelativeSecondsSetting());
	FRecordState Initial;
	Initial.RetryDomains = BuildRetryDomains();
	Initial.bLegacyProtocol = Config.UseLegacyProtocol;

	// Either switch sends every event at once and shows everything that is sent.
	const TCHAR* CommandLine = FCommandLine::Get();
	for (const TCHAR* Switch : { TEXT("TELEMETRYTESTING"), TEXT("ANALYTICSDISABLECACHING") })
	{
		if (FParse::Param(CommandLine, Switch))
		{
			LogAnalytics.SetVerbosity(ELogVerbosity::VeryVerbose);
			Initial.bCachingEnabled = false;
		}
	}

	HOST_LOG(LogAnalytics, Verbose, TEXT("[%s] Initializing VQ Analytics provider"), *Config.APIKeyVQ);

	FString AppVersion = Config.AppVersionVQ;
	FParse::Value(CommandLine, TEXT("ANALYTICSAPPVERSION="), AppVersion, false);
	Config.AppVersionVQ = NormalizeAppVersion(std::move(AppVersion));

	HOST_LOG(LogAnalytics, Display, TEXT("%sAPIServer = %s. AppVersion = %s"), *KeyTag(Config.APIKeyVQ), *Config.APIServerVQ, *Config.AppVersionVQ);
	if (Config.APIServerVQ.IsEmpty())
	{
		HOST_LOG(LogAnalytics, Warning, TEXT("AnalyticsVQ: APIServerVQ is empty%s, creating as a NULL provider!"), *KeyText(TEXT(" for APIKey ("), Config.APIKeyVQ, TEXT(")")));
	}

	if (!Config.UseLegacyProtocol)
	{
		if (Config.AppEnvironment.IsEmpty())
		{
			Config.AppEnvironment = TEXT("datasink-binary");
		}
		if (Config.UploadType.IsEmpty())
		{
			Config.UploadType = TEXT("vqeventstream");
		}
	}
	SetUpDelivery();
	PublishRecordState(std::move(Initial));
}

void FAnalyticsProviderVQ::SetUpDelivery()
{
	FDeliverySettings Settings = FDeliverySettings::FromConfig();
	// Legacy events leave one by one and are never cached, so they have no payloads to keep.
	Settings.bEnabled = Settings.bEnabled && !Config.UseLegacyProtocol;
	const int64 Maximum = Config.MaximumPayloadSize > 0 ? Config.MaximumPayloadSize : DefaultJournalPayloadBytes;
	Delivery = MakeShared<FAnalyticsDelivery>(Settings, Config.APIKeyVQ, Maximum + Maximum / 4);
	Delivery->SetRequestFactory([this](FAnalyticsDelivery::FPayload& Payload, FHttpRequestCompleteDelegate& After) {
		return MakePayloadRequest(Payload, After);
	});
	if (FPayloadJournal* Journal = Delivery->GetJournal())
	{
		Journal->SetParams(CurrentDeliveryParams());
		EventCache.SetJournal(Journal);
	}
}

FDeliveryParams FAnalyticsProviderVQ::CurrentDeliveryParams() const
{
	return FDeliveryParams{ SessionID, Config.APIKeyVQ, Config.AppVersionVQ, UserID, Config.AppEnvironment, Config.UploadType };
}

void FAnalyticsProviderVQ::UpdateDeliveryParams()
{
	if (FPayloadJournal* Journal = Delivery->GetJournal())
	{
		EventCache.Lock();
		Journal->SetParams(CurrentDeliveryParams());
		EventCache.Unlock();
	}
	// Only a change is published, so that repeated calls keep no retired states.
	const FRecordState& Current = RecordState.Owned();
	if (!SameIdentity(Current.Identity, CurrentDeliveryParams()))
	{
		PublishRecordState(FRecordState(Current));
	}
}

void FAnalyticsProviderVQ::PublishRecordState(FRecordState&& State)
{
	State.APIServer = Config.APIServerVQ;
	State.RetryLimit = uint32(Config.AltAPIServersVQ.Num());
	State.Identity = CurrentDeliveryParams();
	RecordState.Publish(std::move(State));
}

FAnalyticsDeliveryStats FAnalyticsProviderVQ::GetDeliveryStats() const
{
	FAnalyticsDeliveryStats Stats = Delivery->GetCounters().Snapshot();
	Stats.InvalidFragments = EventCache.GetNumInvalidFragments();
	return Stats;
}

FAnalyticsProviderVQ::~FAnalyticsProviderVQ()
{
	HOST_LOG(LogAnalytics, Verbose, TEXT("[%s] Destroying VQ Analytics provider"), *Config.APIKeyVQ);
	// Off the ticker before the members go, in case the last reference drops on another thread.
	StopTicking();
	bDestroying = true;
	EndSession();
	// What waits now stays in the spool for the next process; requests in flight keep the
	// delivery alive until they complete.
	EventCache.SetJournal(nullptr);
	Delivery->Detach();
}

FHttpRetrySystem::FRetryDomainsPtr FAnalyticsProviderVQ::BuildRetryDomains() const
{
	if (Config.AltAPIServersVQ.IsEmpty())
	{
		return nullptr;
	}
	TArray<FString> Domains = Config.AltAPIServersVQ;
	const FString PrimaryDomain = FGenericPlatformHttp::GetUrlDomain(Config.APIServerVQ);
	if (!Domains.Contains(PrimaryDomain))
	{
		Domains.Insert(PrimaryDomain, 0);
	}
	return MakeShared<FHttpRetrySystem::FRetryDomains>(std::move(Domains));
}

bool FAnalyticsProviderVQ::StartSession(FString&& InSessionID, const TArray<FAnalyticsEventAttribute>& Attributes)
{
	HOST_LOG(LogAnalytics, Log, TEXT("%sAnalyticsVQ::StartSession"), *KeyTag(Config.APIKeyVQ));
	if (bSessionInProgress)
	{
		EndSession();
	}
	SessionID = std::move(InSessionID);
	UpdateDeliveryParams();

	TArray<FAnalyticsEventAttribute> StartAttributes = Attributes;
	StartAttributes.Emplace(TEXT("Platform"), TEXT("Linux"));
	RecordEvent(FString(TEXT("SessionStart")), StartAttributes);
	bSessionInProgress = true;
	return true;
}

void FAnalyticsProviderVQ::EndSession()
{
	if (bSessionInProgress)
	{
		RecordEvent(FString(TEXT("SessionEnd")), TArray<FAnalyticsEventAttribute>());
	}
	// The flush comes first, so the last payload still carries the ending session's ID.
	FlushEvents();
	SessionID.Empty();
	UpdateDeliveryParams();
	if (bSessionInProgress || bDestroying)
	{
		HOST_LOG(LogAnalytics, Display, TEXT("AnalyticsVQ delivery: %s"), *Delivery->Describe());
	}
	bSessionInProgress = false;
}

bool FAnalyticsProviderVQ::SetSessionID(const FString& InSessionID)
{
	if (InSessionID != SessionID)
	{
		FlushEvents();
		SessionID = InSessionID;
		UpdateDeliveryParams();
		HOST_LOG(LogAnalytics, Log, TEXT("%sForcing SessionID to %s."), *KeyTag(Config.APIKeyVQ), *SessionID);
	}
	return true;
}

void FAnalyticsProviderVQ::SetUserId(const FString& InUserID)
{
	if (FParse::Value(FCommandLine::Get(), TEXT("ANALYTICSUSERID="), UserID, false))
	{
		if (InUserID != UserID)
		{
			HOST_LOG(LogAnalytics, Verbose, TEXT("[%s] Overriding SetUserId %s with cmdline UserId of %s."), *Config.APIKeyVQ, *InUserID, *UserID);
		}
		UpdateDeliveryParams();
		return;
	}
	HOST_LOG(LogAnalytics, Verbose, TEXT("[%s] SetUserId %s"), *Config.APIKeyVQ, *InUserID);
	FlushEvents();
	UserID = InUserID;
	UpdateDeliveryParams();
}

void FAnalyticsProviderVQ::SetAppID(FString&& InAppID)
{
	if (InAppID != Config.APIKeyVQ)
	{
		FlushEvents();
		Config.APIKeyVQ = std::move(InAppID);
		UpdateDeliveryParams();
	}
}

void FAnalyticsProviderVQ::SetAppVersion(FString&& InAppVersion)
{
	FString AppVersion = NormalizeAppVersion(std::move(InAppVersion));
	if (AppVersion != Config.AppVersionVQ)
	{
		HOST_LOG(LogAnalytics, Log, TEXT("%sUpdating AppVersion to %s from old value of %s"), *KeyTag(Config.APIKeyVQ), *AppVersion, *Config.AppVersionVQ);
		FlushEvents();
		Config.AppVersionVQ = std::move(AppVersion);
		UpdateDeliveryParams();
	}
}

bool FAnalyticsProviderVQ::ShouldRecordEvent(const FString& EventName) const
{
	return ShouldRecord(RecordState.Read(), EventName);
}

bool FAnalyticsProviderVQ::ShouldRecord(const FRecordState& State, const FString& EventName) const
{
	if (State.APIServer.IsEmpty())
	{
		return false;
	}
	return !State.ShouldRecordEventFunc || State.ShouldRecordEventFunc(*this, EventName);
}

void FAnalyticsProviderVQ::RecordEvent(FString&& EventName, const TArray<FAnalyticsEventAttribute>& Attributes)
{
	Record(EventName, Attributes);
}

void FAnalyticsProviderVQ::RecordEvent(const FString& EventName, const TArray<FAnalyticsEventAttribute>& Attributes)
{
	Record(EventName, Attributes);
}

void FAnalyticsProviderVQ::Record(const FString& EventName, const TArray<FAnalyticsEventAttribute>& Attributes)
{
	// One state for the whole call: setters on the ticker thread publish a new one meanwhile.
	const FRecordState& State = RecordState.Read();
	if (!ShouldRecord(State, EventName))
	{
		HOST_LOG(LogAnalytics, Verbose, TEXT("Ignoring event named '%s' due to ShouldRecordEvent check"), *EventName);
		return;
	}
	Delivery->GetCounters().RecordedEvents.Add(1);
	if (!bRecordedAny.load(std::memory_order_relaxed))
	{
		bRecordedAny.store(true, std::memory_order_relaxed);
	}
	for (const FOnEventRecorded& Callback : State.EventRecordedCallbacks)
	{
		Callback(EventName, Attributes, false);
	}
	if (State.bLegacyProtocol)
	{
		SendLegacyEvent(State, EventName, Attributes);
		return;
	}
	EventCache.AddToCache(EventName, Attributes);
	if (!State.bCachingEnabled)
	{
		FlushEvents();
	}
}

void FAnalyticsProviderVQ::FlushEvents()
{
	// What is cached now, and no more: other threads may go on recording while this runs. A
	// flush that sends nothing (no "HTTP" module yet) ends the loop; the events stay cached.
	const int32 Queued = EventCache.QueueFlush();
	for (int32 Sent = 0; Sent < Queued && FlushOnce(); ++Sent)
	{
	}
}

void FAnalyticsProviderVQ::SetDefaultEventAttributes(TArray<FAnalyticsEventAttribute>&& Attributes)
{
	EventCache.SetDefaultAttributes(std::move(Attributes));
}

TArray<FAnalyticsEventAttribute> FAnalyticsProviderVQ::GetDefaultEventAttributes() const
{
	return EventCache.GetDefaultAttributes();
}

int32 FAnalyticsProviderVQ::GetDefaultEventAttributeCount() const
{
	return EventCache.GetDefaultAttributeCount();
}

FAnalyticsEventAttribute FAnalyticsProviderVQ::GetDefaultEventAttribute(int32 Index) const
{
	return EventCache.GetDefaultAttribute(Index);
}

void FAnalyticsProviderVQ::SetAPIServers(const FString& APIServer, const TArray<FString>& AltAPIServers)
{
	if (APIServer == Config.APIServerVQ && SameServerList(AltAPIServers, Config.AltAPIServersVQ))
	{
		return;
	}
	// Cached events belong to the old servers.
	FlushEvents();
	Config.APIServerVQ = APIServer;
	Config.AltAPIServersVQ = AltAPIServers;
	FRecordState Next = RecordState.Owned();
	Next.RetryDomains = BuildRetryDomains();
	PublishRecordState(std::move(Next));
	if (Config.APIServerVQ.IsEmpty())
	{
		HOST_LOG(LogAnalytics, Warning, TEXT("AnalyticsVQ: APIServerVQ is empty%s, converting to a NULL provider!"), *KeyText(TEXT(" for APIKey ("), Config.APIKeyVQ, TEXT(")")));
	}
}

void FAnalyticsProviderVQ::SetHeader(const FString& HeaderName, const FString& HeaderValue)
{
	// A header the HTTP library would refuse would make it refuse every later payload.
	if (!FGenericPlatformHttp::IsValidHeaderName(HeaderName))
	{
		HOST_LOG(LogAnalytics, Warning, TEXT("Ignoring an additional header: its name is empty or not an HTTP token."));
		return;
	}
	if (!FGenericPlatformHttp::IsValidHeaderValue(HeaderValue))
	{
		HOST_LOG(LogAnalytics, Warning, TEXT("Ignoring additional header '%s': its value holds CR, LF or NUL."), *HeaderName);
		return;
	}
	const FString* Held = RecordState.Owned().AdditionalHeaders.Find(HeaderName);
	if (HeaderValue.IsEmpty() ? !Held : Held && Held->Equals(HeaderValue, ESearchCase::CaseSensitive))
	{
		return;
	}
	FRecordState Next = RecordState.Owned();
	if (HeaderValue.IsEmpty())
	{
		Next.AdditionalHeaders.Remove(HeaderName);
	}
	else
	{
		Next.AdditionalHeaders.Add(HeaderName, HeaderValue);
	}
	PublishRecordState(std::move(Next));
}

void FAnalyticsProviderVQ::AddEventRecordedCallback(const FOnEventRecorded& Callback)
{
	FRecordState Next = RecordState.Owned();
	Next.EventRecordedCallbacks.Add(Callback);
	PublishRecordState(std::move(Next));
}

void FAnalyticsProviderVQ::BlockUntilFlushed(float TimeoutSeconds)
{
	FlushEvents();
	// Real time bounds the wait, as it bounds the retry manager's, whatever the host clock does.
	const std::chrono::steady_clock::time_point Deadline = std::chrono::steady_clock::now()
		+ std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(std::max(0.0f, TimeoutSeconds)));
	for (;;)
	{
		if (CanSend())
		{
			Delivery->Tick(FPlatformTime::Seconds());
		}
		const double Remaining = std::chrono::duration<double>(Deadline - std::chrono::steady_clock::now()).count();
		if (Remaining <= 0.0)
		{
			return;
		}
		HttpRetryManager->BlockUntilFlushed(float(Remaining));
		if (!CanSend() || !WaitForResend(Deadline))
		{
			return;
		}
	}
}

bool FAnalyticsProviderVQ::WaitForResend(std::chrono::steady_clock::time_point Deadline)
{
	const std::optional<double> Due = Delivery->NextSendAt();
	if (!Due)
	{
		return false;
	}
	const double Wait = *Due - FPlatformTime::Seconds();
	double TestSeconds = 0.0;
	if (Wait <= 0.0)
	{
		return true;
	}
	// A test clock does not move by itself, and nothing is due sooner than the deadline allows.
	if (FHostTestClock::TryGetSeconds(TestSeconds) || std::chrono::steady_clock::now() + std::chrono::duration<double>(Wait) > Deadline)
	{
		return false;
	}
	std::this_thread::sleep_for(std::chrono::duration<double>(Wait));
	return true;
}

void FAnalyticsProviderVQ::SetShouldRecordEventFunc(const FShouldRecordEventFunction& Predicate)
{
	FRecordState Next = RecordState.Owned();
	Next.ShouldRecordEventFunc = Predicate;
	PublishRecordState(std::move(Next));
}
