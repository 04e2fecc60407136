#include "AnalyticsProviderVQEventCache.h"

#include "ConfigCache.h"
#include "EventCacheJournal.h"
#include "LogRateLimit.h"
#include "PayloadJson.h"

#include <algorithm>
#include <limits>

// Defined with their console variables in EventCacheSettings.cpp; read without a lock.
namespace AnalyticsVQEventCacheSettings
{
	extern float PayloadPercentageOfMaxForWarning;
	extern float PayloadFlushTimeSecForWarning;
}

namespace
{
	using FScopeLock = std::lock_guard<std::recursive_mutex>;

	constexpr int32 DefaultMaximumPayloadSize = 102400;
	constexpr uint8 EmptyPayload[] = "{\"Events\":[]}";
	constexpr int32 EmptyPayloadLength = int32(sizeof(EmptyPayload) - 1);
	int32 ReadConfiguredMaximumPayloadSize()
	{
		int32 Configured = 0;
		if (!GConfig || !GConfig->GetInt(TEXT("AnalyticsProviderVQEventCache"), TEXT("MaximumPayloadSize"), Configured, GEngineIni))
		{
			return DefaultMaximumPayloadSize;
		}
		if (Configured < 0)
		{
			HOST_LOG(LogAnalytics, Warning, TEXT("Ignoring MaximumPayloadSize (%d) of [AnalyticsProviderVQEventCache] in the engine configuration: it is negative. Using %d bytes."),
				Configured, DefaultMaximumPayloadSize);
			return DefaultMaximumPayloadSize;
		}
		return Configured;
	}

	// int(Size * 1.2), capped so that a huge hint cannot overflow the conversion.
	int32 PayloadReservation(int32 PreallocatedSize)
	{
		const double Reservation = double(PreallocatedSize) * 1.2;
		return Reservation >= double(std::numeric_limits<int32>::max()) ? std::numeric_limits<int32>::max() : int32(Reservation);
	}

	// int(Maximum * Percentage) in single precision; out-of-range products (or NaN) saturate
	// instead of overflowing the conversion.
	int32 WarningSizeLimit(int32 Maximum, float Percentage)
	{
		const float Limit = float(Maximum) * Percentage;
		if (!(Limit < 2147483648.0f))
		{
			return std::numeric_limits<int32>::max();
		}
		return Limit < -2147483648.0f ? std::numeric_limits<int32>::min() : int32(Limit);
	}
}

FAnalyticsProviderVQEventCache::FAnalyticsProviderVQEventCache(int32 InMaximumPayloadSize, int32 InPreallocatedPayloadSize)
	: MaximumPayloadSize(InMaximumPayloadSize)
	, PreallocatedPayloadSize(InPreallocatedPayloadSize)
	, NumFlushesQueued(0)
{
	CachedEventInfos.Reserve(100);
	FlushQueue.Reserve(4);
	if (MaximumPayloadSize < 0)
	{
		MaximumPayloadSize = ReadConfiguredMaximumPayloadSize();
	}
	if (PreallocatedPayloadSize.load(std::memory_order_relaxed) < 0)
	{
		PreallocatedPayloadSize.store(MaximumPayloadSize, std::memory_order_relaxed);
	}
	StartPayload();
}

void FAnalyticsProviderVQEventCache::StartPayload()
{
	PayloadBuffer.Reset();
	const int32 Reservation = PayloadReservation(PreallocatedPayloadSize.load(std::memory_order_relaxed));
	if (Reservation > 0)
	{
		PayloadBuffer.Reserve(Reservation);
	}
	PayloadBuffer.Append(EmptyPayload, EmptyPayloadLength);
	PayloadLength = EmptyPayloadLength;
}

void FAnalyticsProviderVQEventCache::QueueFlush()
{
	// Read before the lock, so the time measured includes waiting for it.
	const double StartSeconds = FPlatformTime::Seconds();
	FScopeLock Guard(CacheLock);
	InsertDeferred();
	FinishPayload(StartSeconds);
}

void FAnalyticsProviderVQEventCache::FinishPayload(double StartSeconds)
{
	if (CachedEventInfos.IsEmpty())
	{
		return;
	}

	// The age field has a fixed width, so finishing a payload overwrites it in place and never
	// re-encodes an event.
	const FDateTime Now = FDateTime::UtcNow();
	for (const FCachedEventInfo& Info : CachedEventInfos)
	{
		PayloadJson::FormatAge((Now - Info.EventTimeUtc).GetTicks(), PayloadBuffer.GetData() + Info.DateOffsetIndex);
	}
	WarnIfSlowOrLarge(FPlatformTime::Seconds() - StartSeconds);

	IEventCacheJournal* const Keeper = Journal.load(std::memory_order_relaxed);
	const uint64 Ticket = Keeper ? Keeper->OnPayloadFinished(PayloadLength, CachedEventInfos.Num()) : 0;
	PayloadBuffer.SetNum(PayloadLength);
	FlushQueue.Add(FQueuedPayload{ std::move(PayloadBuffer), CachedEventInfos.Num(), Ticket });
	NumFlushesQueued.store(FlushQueue.Num(), std::memory_order_relaxed);
	// The next buffer is taken before the names are released: the heap then need not merge
	// their small freed blocks to find room for it.
	StartPayload();
	CachedEventInfos.Reset();
}

void FAnalyticsProviderVQEventCache::WarnIfSlowOrLarge(double ElapsedSeconds) const
{
	const bool bSlow = ElapsedSeconds > double(AnalyticsVQEventCacheSettings::PayloadFlushTimeSecForWarning);
	const bool bLarge = PayloadLength > WarningSizeLimit(MaximumPayloadSize, AnalyticsVQEventCacheSettings::PayloadPercentageOfMaxForWarning);
	// One limit for the whole process (ProcessLogLimit): under load every cache of it finishes
	// such payloads, and one line a minute tells as much as thousands.
	uint64 Suppressed = 0;
	if (!(bSlow || bLarge) || !HOST_LOG_ACTIVE(LogAnalytics, Warning) || !ProcessLogLimit(ELogLimit::SlowOrLargePayload).ShouldLog(Suppressed))
	{
		return;
	}
	const FString Headline = FString::Printf(TEXT("EventCache either took too long to flush (%.3f ms) or had a very large payload (%.3f KB, %d events). Listing events in the payload for investigation:"),
		ElapsedSeconds * 1000.0, float(PayloadLength) * (1.0f / 1024.0f), CachedEventInfos.Num());
	if (Suppressed == 0)
	{
		HOST_LOG(LogAnalytics, Warning, TEXT("%s"), Headline);
	}
	else
	{
		HOST_LOG(LogAnalytics, Warning, TEXT("%s (%llu more such payloads since the last warning)"), Headline, Suppressed);
	}
	// The listing is for investigation only, a line per event.
	if (HOST_LOG_ACTIVE(LogAnalytics, Verbose))
	{
		for (const FCachedEventInfo& Info : CachedEventInfos)
		{
			HOST_LOG(LogAnalytics, Verbose, TEXT("    %s,%d"), Info.EventName, Info.EventSizeBytes);
		}
	}
}

TArray<uint8> FAnalyticsProviderVQEventCache::FlushCacheUTF8()
{
	int32 NumEvents = 0;
	uint64 Ticket = 0;
	return TakePayload(NumEvents, Ticket);
}

TArray<uint8> FAnalyticsProviderVQEventCache::TakePayload(int32& OutNumEvents, uint64& OutTicket)
{
	FScopeLock Guard(CacheLock);
	OutNumEvents = 0;
	OutTicket = 0;
	InsertDeferred();
	if (FlushQueue.IsEmpty() && !CachedEventInfos.IsEmpty())
	{
		FinishPayload(FPlatformTime::Seconds());
	}
	if (FlushQueue.IsEmpty())
	{
		return TArray<uint8>();
	}
	TArray<uint8> Payload = std::move(FlushQueue[0].Bytes);
	OutNumEvents = FlushQueue[0].NumEvents;
	OutTicket = FlushQueue[0].Ticket;
	FlushQueue.RemoveAt(0);
	NumFlushesQueued.store(FlushQueue.Num(), std::memory_order_relaxed);
	return Payload;
}

FString FAnalyticsProviderVQEventCache::FlushCache(uint64* OutEventCount)
{
	FScopeLock Guard(CacheLock);
	InsertDeferred();
	if (OutEventCount)
	{
		*OutEventCount = uint64(CachedEventInfos.Num());
	}
	TArray<uint8> Payload = FlushCacheUTF8();
	Payload.Add(0);
	return FString::FromUTF8(reinterpret_cast<const ANSICHAR*>(Payload.GetData()));
}

bool FAnalyticsProviderVQEventCache::CanFlush() const
{
	FScopeLock Guard(CacheLock);
	// Inserting deferred events changes where the cache keeps them, not what it holds; the
	// owner's tick asks this every frame, which bounds how long they wait.
	const_cast<FAnalyticsProviderVQEventCache*>(this)->InsertDeferred();
	return !CachedEventInfos.IsEmpty() || !FlushQueue.IsEmpty();
}

void FAnalyticsProviderVQEventCache::SetJournal(IEventCacheJournal* InJournal)
{
	FScopeLock Guard(CacheLock);
	// Events deferred before go in first: the journal must see every event from now on.
	InsertDeferred();
	Journal.store(InJournal, std::memory_order_relaxed);
}

bool FAnalyticsProviderVQEventCache::HasFlushesQueued() const
{
	return NumFlushesQueued.load(std::memory_order_relaxed) > 0;
}

int32 FAnalyticsProviderVQEventCache::GetNumCachedEvents() const
{
	FScopeLock Guard(CacheLock);
	const_cast<FAnalyticsProviderVQEventCache*>(this)->InsertDeferred();
	return CachedEventInfos.Num();
}

void FAnalyticsProviderVQEventCache::SetDefaultAttributes(TArray<FAnalyticsEventAttribute> InDefaultAttributes)
{
	FScopeLock Guard(CacheLock);
	// Events recorded before keep the default attributes of their time.
	InsertDeferred();
	DefaultAttributes = std::move(InDefaultAttributes);
	int64 Size = 10;
	for (const FAnalyticsEventAttribute& Attribute : DefaultAttributes)
	{
		Size += PayloadJson::EstimateAttributeSize(Attribute);
	}
	DefaultAttributesJson.Reset();
	FPayloadWriter Writer(DefaultAttributesJson, 0, Size);
	for (const FAnalyticsEventAttribute& Attribute : DefaultAttributes)
	{
		Writer.Attribute(Attribute);
	}
	Writer.Trim();
	// Counted once here, however many events then carry them.
	NumInvalidFragments.fetch_add(uint64(Writer.InvalidFragments()), std::memory_order_relaxed);
}

TArray<FAnalyticsEventAttribute> FAnalyticsProviderVQEventCache::GetDefaultAttributes() const
{
	FScopeLock Guard(CacheLock);
	return DefaultAttributes;
}

int32 FAnalyticsProviderVQEventCache::GetDefaultAttributeCount() const
{
	FScopeLock Guard(CacheLock);
	return DefaultAttributes.Num();
}

FAnalyticsEventAttribute FAnalyticsProviderVQEventCache::GetDefaultAttribute(int32 Index) const
{
	FScopeLock Guard(CacheLock);
	HOST_CHECKF(DefaultAttributes.IsValidIndex(Index), TEXT("Default attribute %d of %d"), Index, DefaultAttributes.Num());
	return DefaultAttributes[Index];
}

void FAnalyticsProviderVQEventCache::SetPreallocatedPayloadSize(int32 InPreallocatedPayloadSize)
{
	PreallocatedPayloadSize.store(InPreallocatedPayloadSize < 0 ? MaximumPayloadSize : InPreallocatedPayloadSize, std::memory_order_relaxed);
}

int32 FAnalyticsProviderVQEventCache::GetSetPreallocatedPayloadSize() const
{
	return PreallocatedPayloadSize.load(std::memory_order_relaxed);
}
