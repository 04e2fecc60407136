#include "AnalyticsProviderVQEventCache.h"

#include "ConfigCache.h"
#include "PayloadJson.h"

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
	// Bytes of an event object besides its name and attribute texts: the separating comma,
	// {"EventName":"", ,"DateOffset":", the 13-byte age, its closing quote and the closing brace.
	constexpr int64 EventFrameBytes = 46;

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

void FAnalyticsProviderVQEventCache::AddToCache(FString EventName, const TArray<FAnalyticsEventAttribute>& Attributes)
{
	AppendEvent(std::move(EventName), &Attributes);
}

void FAnalyticsProviderVQEventCache::AddToCache(FString EventName)
{
	AppendEvent(std::move(EventName), nullptr);
}

void FAnalyticsProviderVQEventCache::AppendEvent(FString&& EventName, const TArray<FAnalyticsEventAttribute>* Attributes)
{
	FScopeLock Guard(CacheLock);
	int64 Estimate = EventFrameBytes + EventName.Len() + DefaultAttributesJson.Num();
	if (Attributes)
	{
		for (const FAnalyticsEventAttribute& Attribute : *Attributes)
		{
			Estimate += PayloadJson::EstimateAttributeSize(Attribute);
		}
	}

	int32 Length = PayloadLength;
	if (Length + 11 * Estimate / 10 > MaximumPayloadSize)
	{
		HOST_LOG(LogAnalytics, VeryVerbose, TEXT("AddToCache for event (%s) may overflow MaximumPayloadSize (%d). Payload is currently (%d) bytes, and event will use an estimated (%d) bytes. Queuing up existing payload for flush before adding this event."),
			EventName, MaximumPayloadSize, Length, Estimate);
		QueueFlush();
		Length = PayloadLength;
	}
	if (CachedEventInfos.Num() == CachedEventInfos.Max())
	{
		// A quarter more at a time keeps the unused entries per cached event small.
		CachedEventInfos.Reserve(CachedEventInfos.Num() + CachedEventInfos.Num() / 4 + 16);
	}

	// Write over the closing "]}" and close the document again. The buffer keeps the writer's
	// spare room past PayloadLength for the next event.
	FPayloadWriter Writer(PayloadBuffer, Length - 2, Estimate + 12);
	const int32 DateOffsetIndex = Writer.Event(EventName, DefaultAttributesJson, Attributes, CachedEventInfos.IsEmpty());
	Writer.Literal("]}");
	PayloadLength = Writer.Position();

	CachedEventInfos.Emplace(std::move(EventName), FDateTime::UtcNow(), DateOffsetIndex, PayloadLength - Length);
}

void FAnalyticsProviderVQEventCache::QueueFlush()
{
	// Read before the lock, so the time measured includes waiting for it.
	const double StartSeconds = FPlatformTime::Seconds();
	FScopeLock Guard(CacheLock);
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

	PayloadBuffer.SetNum(PayloadLength);
	FlushQueue.Add(std::move(PayloadBuffer));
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
	if (!(bSlow || bLarge) || !HOST_LOG_ACTIVE(LogAnalytics, Warning))
	{
		return;
	}
	HOST_LOG(LogAnalytics, Warning, TEXT("EventCache either took too long to flush (%.3f ms) or had a very large payload (%.3f KB, %d events). Listing events in the payload for investigation:"),
		ElapsedSeconds * 1000.0, float(PayloadLength) * (1.0f / 1024.0f), CachedEventInfos.Num());
	for (const FCachedEventInfo& Info : CachedEventInfos)
	{
		HOST_LOG(LogAnalytics, Warning, TEXT("    %s,%d"), Info.EventName, Info.EventSizeBytes);
	}
}

TArray<uint8> FAnalyticsProviderVQEventCache::FlushCacheUTF8()
{
	FScopeLock Guard(CacheLock);
	if (FlushQueue.IsEmpty() && !CachedEventInfos.IsEmpty())
	{
		QueueFlush();
	}
	if (FlushQueue.IsEmpty())
	{
		return TArray<uint8>();
	}
	TArray<uint8> Payload = std::move(FlushQueue[0]);
	FlushQueue.RemoveAt(0);
	NumFlushesQueued.store(FlushQueue.Num(), std::memory_order_relaxed);
	return Payload;
}

FString FAnalyticsProviderVQEventCache::FlushCache(uint64* OutEventCount)
{
	FScopeLock Guard(CacheLock);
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
	return !CachedEventInfos.IsEmpty() || !FlushQueue.IsEmpty();
}

bool FAnalyticsProviderVQEventCache::HasFlushesQueued() const
{
	return NumFlushesQueued.load(std::memory_order_relaxed) > 0;
}

int32 FAnalyticsProviderVQEventCache::GetNumCachedEvents() const
{
	FScopeLock Guard(CacheLock);
	return CachedEventInfos.Num();
}

void FAnalyticsProviderVQEventCache::SetDefaultAttributes(TArray<FAnalyticsEventAttribute> InDefaultAttributes)
{
	FScopeLock Guard(CacheLock);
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
