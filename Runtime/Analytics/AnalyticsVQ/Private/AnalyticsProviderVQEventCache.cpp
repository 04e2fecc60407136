#include "AnalyticsProviderVQEventCache.h"

#include "ConfigCache.h"
#include "EventCacheDetached.h"
#include "EventCacheJournal.h"
#include "EventLanes.h"
#include "PayloadJson.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace
{
	constexpr int32 DefaultMaximumPayloadSize = 102400;
	constexpr uint8 EmptyPayload[] = "{\"Events\":[]}";
	constexpr int32 EmptyPayloadLength = int32(sizeof(EmptyPayload) - 1);
	// Buffers of taken payloads kept for reuse: enough for the payloads that one merge of busy
	// threads' lanes finishes (about 2 MB at the default size), so a steady stream faults no
	// fresh pages in.
	constexpr int32 MaxSpareBuffers = 16;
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

	// Gives an empty Array room for Count elements, with every page of the first Touched of them
	// written once now, so that the events written there later meet no page fault.
	template <typename ElementType>
	void FaultInRoom(TArray<ElementType>& Array, int32 Count, int32 Touched)
	{
		Array.Reserve(Count);
		Array.SetNum(std::min(Count, Touched));
		Array.Reset();
	}

	// A fresh payload buffer: room for the reservation, but only the preallocated size (by
	// default the maximum) written ahead. The size rule finishes a payload before an event would
	// take it past the maximum, so the fifth more is seldom reached (by an event too large for
	// any payload), and its pages written ahead would be memory held for nothing by every
	// payload that waits to be sent.
	void FaultInPayloadRoom(TArray<uint8>& Buffer, int32 PreallocatedSize)
	{
		FaultInRoom(Buffer, PayloadReservation(PreallocatedSize), PreallocatedSize);
	}
}

FAnalyticsProviderVQEventCache::FAnalyticsProviderVQEventCache(int32 InMaximumPayloadSize, int32 InPreallocatedPayloadSize)
	: MaximumPayloadSize(InMaximumPayloadSize)
	, PreallocatedPayloadSize(InPreallocatedPayloadSize)
	, Lanes(std::make_unique<FEventLanes>())
	, LanesAppended(&Lanes->AppendedFlag())
	, NumFlushesQueued(0)
	, Detached(std::make_unique<TMergeBoard<FDetachedResult>>())
{
	CachedEventInfos.Reserve(100);
	if (MaximumPayloadSize < 0)
	{
		MaximumPayloadSize = ReadConfiguredMaximumPayloadSize();
	}
	if (PreallocatedPayloadSize.load(std::memory_order_relaxed) < 0)
	{
		PreallocatedPayloadSize.store(MaximumPayloadSize, std::memory_order_relaxed);
	}
	const FRecursiveScopeLock Guard(CacheLock);
	StartPayload();
}

FAnalyticsProviderVQEventCache::~FAnalyticsProviderVQEventCache() = default;

void FAnalyticsProviderVQEventCache::StartPayload()
{
	PayloadLength = TakeSpares(PayloadBuffer, CachedEventInfos);
	NumInPayload.store(0, std::memory_order_relaxed);
}

int32 FAnalyticsProviderVQEventCache::TakeSpares(TArray<uint8>& Bytes, TArray<FCachedEventInfo>& Infos)
{
	{
		const FScopeLock Guard(PoolLock);
		if (!SpareBuffers.IsEmpty())
		{
			Bytes = SpareBuffers.Pop();
		}
		if (!SpareInfos.IsEmpty() && Infos.Max() == 0)
		{
			Infos = SpareInfos.Pop();
		}
	}
	Bytes.Reset();
	const int32 Preallocated = PreallocatedPayloadSize.load(std::memory_order_relaxed);
	if (PayloadReservation(Preallocated) > Bytes.Max())
	{
		// No spare was ready: the new buffer is faulted in at once, as a spare is, rather than
		// page by page under the calls that record into it.
		FaultInPayloadRoom(Bytes, Preallocated);
	}
	Bytes.Append(EmptyPayload, EmptyPayloadLength);
	Infos.Reset();
	return EmptyPayloadLength;
}

int32 FAnalyticsProviderVQEventCache::QueueFlush()
{
	// Read before the lock, so the time measured includes waiting for it.
	const double StartSeconds = FPlatformTime::Seconds();
	const FRecursiveScopeLock Guard(CacheLock);
	InsertRecorded();
	FinishPayload(StartSeconds);
	return int32(FlushQueue.size());
}

void FAnalyticsProviderVQEventCache::FinishPayload(double StartSeconds)
{
	if (CachedEventInfos.IsEmpty())
	{
		return;
	}
	// Only the buffers move here: the ages are stamped when the payload is taken, off the
	// thread that happened to record the event that filled it.
	IEventCacheJournal* const Keeper = Journal.load(std::memory_order_relaxed);
	const uint64 Ticket = Keeper ? Keeper->OnPayloadFinished(PayloadLength, CachedEventInfos.Num()) : 0;
	FlushQueue.push_back(SealPayload(PayloadBuffer, CachedEventInfos, PayloadLength, Ticket));
	NumFlushesQueued.store(int32(FlushQueue.size()), std::memory_order_relaxed);
	StartPayload();
	WarnIfSlowOrLarge(FPlatformTime::Seconds() - StartSeconds, FlushQueue.back());
}

FAnalyticsProviderVQEventCache::FQueuedPayload FAnalyticsProviderVQEventCache::SealPayload(TArray<uint8>& Bytes, TArray<FCachedEventInfo>& Infos, int32 Length, uint64 Ticket)
{
	LastPayloadEvents.store(Infos.Num(), std::memory_order_relaxed);
	Bytes.SetNum(Length);
	return FQueuedPayload{ std::exchange(Bytes, TArray<uint8>()), std::exchange(Infos, TArray<FCachedEventInfo>()), FDateTime::UtcNow().GetTicks(), Ticket };
}

void FAnalyticsProviderVQEventCache::GrowEntriesWhenFull(TArray<FCachedEventInfo>& Infos)
{
	if (Infos.Num() == Infos.Max())
	{
		Infos.Reserve(Infos.Num() + Infos.Num() / 4 + 16);
	}
}

void FAnalyticsProviderVQEventCache::StampAges(TArray<uint8>& Payload, const TArray<FCachedEventInfo>& Events, int64 NowUtcTicks)
{
	uint8* const Bytes = Payload.GetData();
	// The age field has a fixed width, so it is overwritten in place and no event re-encoded.
	for (const FCachedEventInfo& Info : Events)
	{
		PayloadJson::FormatAge(NowUtcTicks - Info.EventUtcTicks, Bytes + Info.DateOffsetIndex);
	}
}

TArray<uint8> FAnalyticsProviderVQEventCache::CompletePayload(FQueuedPayload&& Payload, TArray<FCachedEventInfo>* OutEvents)
{
	if (OutEvents)
	{
		*OutEvents = std::move(Payload.Infos);
		return std::move(Payload.Bytes);
	}
	StampAges(Payload.Bytes, Payload.Infos, Payload.FinishedUtcTicks);
	Payload.Infos.Reset();
	const FScopeLock Guard(PoolLock);
	if (SpareInfos.Num() < MaxSpareBuffers)
	{
		SpareInfos.Add(std::move(Payload.Infos));
	}
	return std::move(Payload.Bytes);
}

void FAnalyticsProviderVQEventCache::RecycleBuffer(TArray<uint8>&& Buffer)
{
	// Only buffers that hold a payload without growing are worth keeping, and none that an
	// oversized event made much larger.
	const int64 Reservation = PayloadReservation(PreallocatedPayloadSize.load(std::memory_order_relaxed));
	if (Reservation == 0 || Buffer.Max() < Reservation || Buffer.Max() > 2 * Reservation)
	{
		return;
	}
	Buffer.Reset();
	const FScopeLock Guard(PoolLock);
	if (SpareBuffers.Num() < MaxSpareBuffers)
	{
		SpareBuffers.Add(std::move(Buffer));
	}
}

void FAnalyticsProviderVQEventCache::PrepareSpareBuffer()
{
	bool bNeedsBuffer = false;
	bool bNeedsInfos = false;
	{
		const FScopeLock Guard(PoolLock);
		bNeedsBuffer = SpareBuffers.IsEmpty();
		bNeedsInfos = SpareInfos.IsEmpty();
	}
	const int32 Preallocated = PreallocatedPayloadSize.load(std::memory_order_relaxed);
	// Both faulted in: the bytes, and the entries for as many events as the last payload held
	// and an eighth more.
	TArray<uint8> Buffer;
	if (bNeedsBuffer && Preallocated > 0)
	{
		FaultInPayloadRoom(Buffer, Preallocated);
	}
	TArray<FCachedEventInfo> Infos;
	if (bNeedsInfos)
	{
		const int32 Expected = LastPayloadEvents.load(std::memory_order_relaxed);
		const int32 Entries = Expected + Expected / 8 + 16;
		FaultInRoom(Infos, Entries, Entries);
	}
	const FScopeLock Guard(PoolLock);
	if (Buffer.Max() > 0 && SpareBuffers.Num() < MaxSpareBuffers)
	{
		SpareBuffers.Add(std::move(Buffer));
	}
	if (Infos.Max() > 0 && SpareInfos.Num() < MaxSpareBuffers)
	{
		SpareInfos.Add(std::move(Infos));
	}
}

TArray<uint8> FAnalyticsProviderVQEventCache::FlushCacheUTF8()
{
	int32 NumEvents = 0;
	uint64 Ticket = 0;
	return TakePayload(NumEvents, Ticket);
}

TArray<uint8> FAnalyticsProviderVQEventCache::TakePayload(int32& OutNumEvents, uint64& OutTicket, TArray<FCachedEventInfo>* OutEvents)
{
	FQueuedPayload Taken;
	for (uint64 Waited = 0;; Detached->WaitBelow(Waited))
	{
		const FRecursiveScopeLock Guard(CacheLock);
		AbsorbDetached();
		// The oldest payload leaves first; only without one are recorded events merged, and only
		// until they fill one, once no merge of a recording thread runs (its events come first).
		// Merges need no lock to end: this thread waits for them without holding it, so that
		// other threads can begin theirs meanwhile.
		if (FlushQueue.empty() && Detached->Running() > 0)
		{
			Waited = Detached->Issued();
			continue;
		}
		if (FlushQueue.empty())
		{
			InsertRecorded(true);
		}
		if (FlushQueue.empty())
		{
			FinishPayload(FPlatformTime::Seconds());
		}
		if (FlushQueue.empty())
		{
			OutNumEvents = 0;
			OutTicket = 0;
			return TArray<uint8>();
		}
		Taken = std::move(FlushQueue.front());
		FlushQueue.pop_front();
		NumFlushesQueued.store(int32(FlushQueue.size()), std::memory_order_relaxed);
		break;
	}
	OutNumEvents = Taken.Infos.Num();
	OutTicket = Taken.Ticket;
	return CompletePayload(std::move(Taken), OutEvents);
}

FString FAnalyticsProviderVQEventCache::FlushCache(uint64* OutEventCount)
{
	const FRecursiveScopeLock Guard(CacheLock);
	InsertRecorded();
	if (OutEventCount)
	{
		*OutEventCount = uint64(CachedEventInfos.Num());
	}
	TArray<uint8> Payload = FlushCacheUTF8();
	if (Payload.IsEmpty())
	{
		return FString();
	}
	FString Text = FString::FromUTF8(reinterpret_cast<const ANSICHAR*>(Payload.GetData()), Payload.Num());
	RecycleBuffer(std::move(Payload));
	return Text;
}

bool FAnalyticsProviderVQEventCache::CanFlush() const
{
	const FRecursiveScopeLock Guard(CacheLock);
	// Merging the lanes changes where the cache keeps its events, not what it holds. A merge of
	// a recording thread's that is running holds some: it need not be waited for.
	if (!const_cast<FAnalyticsProviderVQEventCache*>(this)->MergeUnlessDetached(true))
	{
		return true;
	}
	return !CachedEventInfos.IsEmpty() || !FlushQueue.empty();
}

void FAnalyticsProviderVQEventCache::SetJournal(IEventCacheJournal* InJournal)
{
	const FRecursiveScopeLock Guard(CacheLock);
	// Events recorded before go in first: the journal must see every event from now on.
	InsertRecorded();
	Journal.store(InJournal, std::memory_order_relaxed);
}

void FAnalyticsProviderVQEventCache::MergeRecorded(bool bUntilFinished) const
{
	if (Lanes->HasEvents())
	{
		const FRecursiveScopeLock Guard(CacheLock);
		const_cast<FAnalyticsProviderVQEventCache*>(this)->MergeUnlessDetached(bUntilFinished);
	}
}

bool FAnalyticsProviderVQEventCache::HasFlushesQueued() const
{
	if (NumFlushesQueued.load(std::memory_order_relaxed) == 0)
	{
		MergeRecorded(true);
	}
	return NumFlushesQueued.load(std::memory_order_relaxed) > 0;
}

int32 FAnalyticsProviderVQEventCache::GetNumFlushesQueued() const
{
	MergeRecorded(false);
	return NumFlushesQueued.load(std::memory_order_relaxed);
}

int32 FAnalyticsProviderVQEventCache::GetNumCachedEvents() const
{
	const FRecursiveScopeLock Guard(CacheLock);
	const_cast<FAnalyticsProviderVQEventCache*>(this)->InsertRecorded();
	return CachedEventInfos.Num();
}

void FAnalyticsProviderVQEventCache::SetDefaultAttributes(TArray<FAnalyticsEventAttribute> InDefaultAttributes)
{
	const FRecursiveScopeLock Guard(CacheLock);
	// Events recorded before keep the default attributes of their time.
	InsertRecorded();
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
	const FRecursiveScopeLock Guard(CacheLock);
	return DefaultAttributes;
}

int32 FAnalyticsProviderVQEventCache::GetDefaultAttributeCount() const
{
	const FRecursiveScopeLock Guard(CacheLock);
	return DefaultAttributes.Num();
}

FAnalyticsEventAttribute FAnalyticsProviderVQEventCache::GetDefaultAttribute(int32 Index) const
{
	const FRecursiveScopeLock Guard(CacheLock);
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
