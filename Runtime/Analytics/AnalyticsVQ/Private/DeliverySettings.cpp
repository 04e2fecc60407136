// The delivery settings of the engine ini, the names of the drop reasons and the counters' copy.
#include "DeliveryTypes.h"

#include "AnalyticsProviderVQ.h"

namespace
{
	const TCHAR* const Section = TEXT("AnalyticsVQ.Delivery");

	// A positive integer of the section, else Default (with a warning for a bad value).
	int64 ReadPositive(const TCHAR* Key, int64 Default)
	{
		// An absent config or a failed lookup gives the default without a log line; just a value
		// that was read and is zero or negative earns the warning.
		int32 Value = 0;
		if (!GConfig || !GConfig->GetInt(Section, Key, Value, GEngineIni))
		{
			return Default;
		}
		if (Value <= 0)
		{
			HOST_LOG(LogAnalytics, Warning, TEXT("Ignoring %s (%d) of [AnalyticsVQ.Delivery] in the engine configuration: it must be positive. Using %lld."),
				Key, Value, (long long)Default);
			return Default;
		}
		return Value;
	}
}

FDeliverySettings FDeliverySettings::FromConfig()
{
	// Nothing is cached here: each call reads the configuration again, starting from the struct's
	// own defaults.
	FDeliverySettings Settings;
	if (GConfig)
	{
		GConfig->GetBool(Section, TEXT("Enabled"), Settings.bEnabled, GEngineIni);
		GConfig->GetString(Section, TEXT("SpoolDirectory"), Settings.SpoolDirectory, GEngineIni);
	}
	// The ini speaks in megabytes and the struct in bytes, so the default is shifted down to be a
	// fallback in the ini's unit, then the result back up: 64 stays 67108864 bytes, and 100 gives
	// 104857600. The shift is done in 64 bits, which holds even the largest int32.
	Settings.MaxSpoolBytes = ReadPositive(TEXT("MaxSpoolMegabytes"), Settings.MaxSpoolBytes >> 20) << 20;
	// Same round trip in days: 2592000 / 86400 = 30 as the fallback, and an ini value of 7 gives
	// 604800 seconds.
	Settings.MaxSpoolAgeSeconds = ReadPositive(TEXT("MaxSpoolAgeDays"), Settings.MaxSpoolAgeSeconds / 86400) * 86400;
	Settings.MaxPendingPayloads = int32(ReadPositive(TEXT("MaxPendingPayloads"), Settings.MaxPendingPayloads));
	return Settings;
}

const TCHAR* LexToString(EDeliveryDrop Reason)
{
	switch (Reason)
	{
	case EDeliveryDrop::SpoolFull: return TEXT("the delivery spool is full");
	case EDeliveryDrop::TooOld: return TEXT("they waited in the delivery spool too long");
	case EDeliveryDrop::MemoryBound: return TEXT("too many payloads wait in memory and the spool is off");
	case EDeliveryDrop::RefusedByHttp: return TEXT("the HTTP library refused the request");
	case EDeliveryDrop::InvalidPayload: return TEXT("the collector refused the payload");
	case EDeliveryDrop::SpoolOffAtExit: return TEXT("they were unsent at exit and the spool is off");
	case EDeliveryDrop::SpoolError: return TEXT("the delivery spool could not keep them");
	case EDeliveryDrop::LegacyFailed: return TEXT("a legacy-protocol request failed");
	// Count sizes the Dropped array and is no reason itself; it ends at "unknown", as a value
	// outside the enum does.
	case EDeliveryDrop::Count: break;
	}
	return TEXT("unknown");
}

// The counters are loaded one by one while other threads may add, so the copy is no single moment:
// an event recorded and delivered after the first load shows up as delivered but not as recorded.
FAnalyticsDeliveryStats FDeliveryCounters::Snapshot() const
{
	const auto Read = [](const std::atomic<uint64>& Counter) { return Counter.load(std::memory_order_relaxed); };
	FAnalyticsDeliveryStats Stats;
	Stats.RecordedEvents = RecordedEvents.Load();
	Stats.DeliveredEvents = Read(DeliveredEvents);
	Stats.SpooledEvents = Read(SpooledEvents);
	Stats.ResentEvents = Read(ResentEvents);
	Stats.FailedRequests = Read(FailedRequests);
	Stats.RetriedRequests = Read(RetriedRequests);
	Stats.DuplicateRisks = Read(DuplicateRisks);
	Stats.SpoolErrors = Read(SpoolErrors);
	Stats.PayloadBytesInMemory = Read(PayloadBytesInMemory);
	Stats.DroppedSpoolFull = Read(Dropped[int32(EDeliveryDrop::SpoolFull)]);
	Stats.DroppedTooOld = Read(Dropped[int32(EDeliveryDrop::TooOld)]);
	Stats.DroppedMemoryBound = Read(Dropped[int32(EDeliveryDrop::MemoryBound)]);
	Stats.DroppedRefusedByHttp = Read(Dropped[int32(EDeliveryDrop::RefusedByHttp)]);
	Stats.DroppedInvalidPayload = Read(Dropped[int32(EDeliveryDrop::InvalidPayload)]);
	Stats.DroppedSpoolOffAtExit = Read(Dropped[int32(EDeliveryDrop::SpoolOffAtExit)]);
	Stats.DroppedSpoolError = Read(Dropped[int32(EDeliveryDrop::SpoolError)]);
	Stats.DroppedLegacyFailed = Read(Dropped[int32(EDeliveryDrop::LegacyFailed)]);
	// Summed over the whole array, so a new reason enters the total even before it has a field of
	// its own.
	for (const std::atomic<uint64>& Counter : Dropped)
	{
		Stats.DroppedEvents += Read(Counter);
	}
	return Stats;
}

FAnalyticsDeliveryStats GetAnalyticsDeliveryStats(const IAnalyticsProviderVQ& Provider)
{
	// A provider of another class yields default stats, so comparing two such copies shows no
	// progress.
	const FAnalyticsProviderVQ* Ours = dynamic_cast<const FAnalyticsProviderVQ*>(&Provider);
	return Ours ? Ours->GetDeliveryStats() : FAnalyticsDeliveryStats();
}

uint32 FStripedCounter::ThisThreadStripe()
{
	static std::atomic<uint32> NextStripe{ 0 };
	// Drawn once per thread and used for every striped counter. With 16 stripes, the 17th thread
	// gets 16 % 16 = 0 and shares the first one's stripe.
	thread_local const uint32 Stripe = NextStripe.fetch_add(1, std::memory_order_relaxed) % NumStripes;
	return Stripe;
}

uint64 FStripedCounter::Load() const
{
	// Adds running meanwhile may be missed, but stripes only grow, so a later Load on the same
	// thread is not smaller.
	uint64 Sum = 0;
	for (const FStripe& Stripe : Stripes)
	{
		Sum += Stripe.Value.load(std::memory_order_relaxed);
	}
	return Sum;
}
