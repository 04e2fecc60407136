// The warning about a payload that was slow to finish or is close to the maximum size, with a
// listing of its events for investigation.
#include "EventCacheWarning.h"

#include "LogRateLimit.h"

#include <limits>
#include <string_view>

// Defined with their console variables in EventCacheSettings.cpp; read without a lock.
namespace AnalyticsVQEventCacheSettings
{
	extern float PayloadPercentageOfMaxForWarning;
	extern float PayloadFlushTimeSecForWarning;
}

namespace
{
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

	// Bytes of an event object from its start to its name's opening quote, and from its name's
	// closing quote to its age.
	constexpr int32 BeforeName = 13;
	constexpr int32 NameToAge = 15;
	constexpr int32 FirstEventAt = 11;

	// The name of each event as it stands in the payload (escapes kept), with its size.
	template <typename FInfos>
	TArray<FString> ListEvents(const TArray<uint8>& Bytes, const FInfos& Infos)
	{
		TArray<FString> Lines;
		Lines.Reserve(Infos.Num());
		int32 Start = FirstEventAt;
		for (const auto& Info : Infos)
		{
			const int32 NameAt = Start + (Start == FirstEventAt ? 0 : 1) + BeforeName + 1;
			const int32 NameEnd = Info.DateOffsetIndex - NameToAge - 1;
			const std::string_view Name(reinterpret_cast<const char*>(Bytes.GetData()) + NameAt, size_t(std::max(NameEnd - NameAt, 0)));
			Lines.Add(FString::Printf(TEXT("    %s,%d"), *FString::FromUTF8(Name.data(), int32(Name.size())), Info.EventSizeBytes));
			Start += Info.EventSizeBytes;
		}
		return Lines;
	}
}

std::optional<FSlowOrLargeWarning> PrepareSlowOrLargeWarning(int32 MaximumPayloadSize, double ElapsedSeconds, const TArray<uint8>& Bytes,
	const TArray<FAnalyticsProviderVQEventCache::FCachedEventInfo>& Infos)
{
	const int32 Length = Bytes.Num();
	const bool bSlow = ElapsedSeconds > double(AnalyticsVQEventCacheSettings::PayloadFlushTimeSecForWarning);
	const bool bLarge = Length > WarningSizeLimit(MaximumPayloadSize, AnalyticsVQEventCacheSettings::PayloadPercentageOfMaxForWarning);
	// One limit for the whole process (ProcessLogLimit): under load every cache of it finishes
	// such payloads, and one line a minute tells as much as thousands.
	uint64 Suppressed = 0;
	if (!(bSlow || bLarge) || !HOST_LOG_ACTIVE(LogAnalytics, Warning) || !ProcessLogLimit(ELogLimit::SlowOrLargePayload).ShouldLog(Suppressed))
	{
		return std::nullopt;
	}
	FSlowOrLargeWarning Warning;
	Warning.Headline = FString::Printf(TEXT("EventCache either took too long to flush (%.3f ms) or had a very large payload (%.3f KB, %d events). Listing events in the payload for investigation:"),
		ElapsedSeconds * 1000.0, float(Length) * (1.0f / 1024.0f), Infos.Num());
	Warning.Suppressed = Suppressed;
	if (HOST_LOG_ACTIVE(LogAnalytics, Verbose))
	{
		Warning.Lines = ListEvents(Bytes, Infos);
	}
	return Warning;
}

void EmitSlowOrLargeWarning(const FSlowOrLargeWarning& Warning)
{
	if (Warning.Suppressed == 0)
	{
		HOST_LOG(LogAnalytics, Warning, TEXT("%s"), Warning.Headline);
	}
	else
	{
		HOST_LOG(LogAnalytics, Warning, TEXT("%s (%llu more such payloads since the last warning)"), Warning.Headline, Warning.Suppressed);
	}
	// The listing is for investigation only, a line per event.
	for (const FString& Line : Warning.Lines)
	{
		HOST_LOG(LogAnalytics, Verbose, TEXT("%s"), Line);
	}
}

void FAnalyticsProviderVQEventCache::WarnIfSlowOrLarge(double ElapsedSeconds, const FQueuedPayload& Payload) const
{
	// Everything is read before the first line goes out: a log output may record an event into
	// this cache, and with it move the queue that holds Payload.
	if (const std::optional<FSlowOrLargeWarning> Warning = PrepareSlowOrLargeWarning(MaximumPayloadSize, ElapsedSeconds, Payload.Bytes, Payload.Infos))
	{
		EmitSlowOrLargeWarning(*Warning);
	}
}
