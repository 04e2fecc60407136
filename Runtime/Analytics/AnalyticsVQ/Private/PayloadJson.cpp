#include "PayloadJson.h"

#include "JsonValueCheck.h"
#include "LogRateLimit.h"
#include "PayloadText.h"

#include <algorithm>
#include <array>
#include <cstring>

using namespace PayloadText;

namespace
{
	// "00" to "99": a field is written two digits at a time, with one division per field.
	constexpr auto DigitPairs = []
	{
		std::array<char, 200> Pairs{};
		for (int32 Value = 0; Value < 100; ++Value)
		{
			Pairs[size_t(2 * Value)] = char('0' + Value / 10);
			Pairs[size_t(2 * Value + 1)] = char('0' + Value % 10);
		}
		return Pairs;
	}();

	void PutPair(uint8* Out, uint32 Value)
	{
		std::memcpy(Out, &DigitPairs[2 * Value], 2);
	}
}

void PayloadJson::FormatAge(int64 AgeTicks, uint8* Out)
{
	constexpr int64 TicksPerDay = 864000000000;
	constexpr int64 LastSecondOfDay = 863990000000;
	if (AgeTicks < 0)
	{
		AgeTicks = 0;
	}
	else if (AgeTicks >= TicksPerDay)
	{
		AgeTicks = LastSecondOfDay;
	}
	// Under a day the milliseconds fit 32 bits, which keeps the divisions below cheap.
	const uint32 Milliseconds = uint32(AgeTicks / 10000);
	const uint32 Seconds = Milliseconds / 1000;
	const uint32 Minutes = Seconds / 60;
	const uint32 Millis = Milliseconds - Seconds * 1000;
	Out[0] = '+';
	PutPair(Out + 1, Minutes / 60);
	Out[3] = ':';
	PutPair(Out + 4, Minutes % 60);
	Out[6] = ':';
	PutPair(Out + 7, Seconds - Minutes * 60);
	Out[9] = '.';
	Out[10] = uint8('0' + Millis / 100);
	PutPair(Out + 11, Millis % 100);
}

FPayloadWriter::FPayloadWriter(TArray<uint8>::FStorage& InBuffer, int32 StartAt, int64 ExpectedBytes)
	: Buffer(InBuffer)
	, Begin(Buffer.data())
	, Out(Begin + std::clamp<size_t>(size_t(std::max(StartAt, 0)), 0, Buffer.size()))
	, End(Begin + Buffer.size())
{
	FCursor Cursor{ Out, End };
	Ensure(Cursor, ExpectedBytes);
	Out = Cursor.Out;
	End = Cursor.End;
}

void FPayloadWriter::GrowRoom(TArray<uint8>::FStorage& Buffer, size_t Needed)
{
	if (Needed > Buffer.capacity())
	{
		// Geometric growth keeps a payload that outgrows its reservation linear to build.
		ReserveByBlockCopy(Buffer, std::max(Needed, Buffer.capacity() + Buffer.capacity() / 2));
	}
	// The bytes are not filled (see TArray's allocator), so the size takes the whole room at once.
	Buffer.resize(Buffer.capacity());
}

uint8* FPayloadWriter::Grow(uint8* At, int64 Count)
{
	const size_t Used = size_t(At - Begin);
	GrowRoom(Buffer, Used + size_t(Count));
	Begin = Buffer.data();
	End = Begin + Buffer.size();
	return Begin + Used;
}

// The writers below are inlined into the event and attribute writers: they run for every name
// and value of every event.
__attribute__((always_inline)) inline void FPayloadWriter::Ensure(FCursor& Cursor, int64 Count)
{
	if (Cursor.End - Cursor.Out < Count)
	{
		// Values in and out, so the cursor's address never leaves the inlined writers.
		Cursor.Out = Grow(Cursor.Out, Count);
		Cursor.End = End;
	}
}

// The common text is plain ASCII throughout: one run copies it, and only a text with a unit the
// run stops at (an escape, a non-ASCII unit, a NUL) calls the loop that writes the rest. bQuoted:
// a JSON string, quoted and escaped; else a fragment's bare UTF-8. bReserved: the room was made
// ahead, for the whole event (EventParts), and only the rest makes more, for itself and Reserve
// bytes after it; else each piece makes its own.
template <bool bQuoted, bool bReserved>
__attribute__((always_inline)) inline void FPayloadWriter::PutText(FCursor& Cursor, const TCHAR* Text, int32 Length, int64 Reserve)
{
	constexpr ERun Kind = bQuoted ? ERun::JsonString : ERun::Fragment;
	const size_t Count = size_t(std::max(Length, 0));
	if constexpr (!bReserved)
	{
		// One byte per unit (and two quotes); the rest asks for more when it needs it.
		Ensure(Cursor, int64(Count) + (bQuoted ? 2 : 0));
	}
	if constexpr (bQuoted)
	{
		*Cursor.Out++ = '"';
	}
	const size_t Plain = PutPlainRun<Kind>(Cursor.Out, Text, Count);
	Cursor.Out += Plain;
	if (Plain != Count) [[unlikely]]
	{
		Cursor = PutTextRest<bQuoted>(Cursor, Text + Plain, Text + Count, Reserve);
	}
	if constexpr (bQuoted)
	{
		*Cursor.Out++ = '"';
	}
}

template <bool bQuoted>
__attribute__((noinline)) FPayloadWriter::FCursor FPayloadWriter::PutTextRest(FCursor Cursor, const TCHAR* Text, const TCHAR* TextEnd, int64 Reserve)
{
	constexpr ERun Kind = bQuoted ? ERun::JsonString : ERun::Fragment;
	while (Text != TextEnd && *Text != 0)
	{
		Ensure(Cursor, SlowPathRoom(Text, TextEnd) + Reserve);
		const TCHAR Unit = *Text;
		// A fragment's run stops only at a non-ASCII unit (or the NUL that ends the loop).
		if (bQuoted && (Unit == '"' || Unit == '\\'))
		{
			Cursor.Out[0] = '\\';
			Cursor.Out[1] = uint8(Unit);
			Cursor.Out += 2;
			++Text;
		}
		else if (bQuoted && Unit < 0x80)
		{
			Cursor.Out = PutEscape(Cursor.Out, Unit);
			++Text;
		}
		else
		{
			Cursor.Out = PutNonAscii(Cursor.Out, Text, TextEnd);
		}
		const size_t Plain = PutPlainRun<Kind>(Cursor.Out, Text, size_t(TextEnd - Text));
		Text += Plain;
		Cursor.Out += Plain;
	}
	return Cursor;
}

// With bReserved the room for the attribute's estimate is there already, and Reserve is at
// least what the rest of the event needs after it; a piece that outgrows its estimate (an
// escape, a non-ASCII unit, an invalid fragment) then makes room for Reserve again.
template <bool bReserved>
__attribute__((always_inline)) inline void FPayloadWriter::PutAttribute(FCursor& Cursor, const FAnalyticsEventAttribute& Attribute, int64 Reserve)
{
	if constexpr (!bReserved)
	{
		Ensure(Cursor, PayloadJson::EstimateAttributeSize(Attribute));
	}
	*Cursor.Out++ = ',';
	const FString& Name = Attribute.GetName();
	PutText<true, bReserved>(Cursor, *Name, Name.Len(), Reserve);
	if constexpr (!bReserved)
	{
		Ensure(Cursor, 1);
	}
	*Cursor.Out++ = ':';
	const FString& Value = Attribute.GetValue();
	if (!Attribute.IsJsonFragment())
	{
		PutText<true, bReserved>(Cursor, *Value, Value.Len(), Reserve);
	}
	else if (Attribute.IsFormattedValue() || JsonValueCheck::IsSingleValue(*Value, Value.Len()))
	{
		PutText<false, bReserved>(Cursor, *Value, Value.Len(), Reserve);
	}
	else
	{
		// Out of line and through the members, so the cursor's address stays in the inlined writers.
		Out = Cursor.Out;
		End = Cursor.End;
		InvalidFragment(Attribute);
		Cursor = FCursor{ Out, End };
		Ensure(Cursor, Reserve);
	}
}

// Rare, so kept out of the attribute writer that every event inlines.
__attribute__((noinline, cold)) void FPayloadWriter::InvalidFragment(const FAnalyticsEventAttribute& Attribute)
{
	String(Attribute.GetValue());
	++NumInvalidFragments;
	uint64 Suppressed = 0;
	// A second line due within one writer (a minute passed while it wrote) is left out.
	if (HOST_LOG_ACTIVE(LogAnalytics, Warning) && ProcessLogLimit(ELogLimit::InvalidJsonFragment).ShouldLog(Suppressed) && InvalidFragmentName.IsEmpty())
	{
		SuppressedWarnings = Suppressed;
		InvalidFragmentName = Attribute.GetName();
	}
}

void FPayloadWriter::WarnInvalidFragment()
{
	// The name only: the value may hold an identifier.
	if (SuppressedWarnings == 0)
	{
		HOST_LOG(LogAnalytics, Warning, TEXT("Ignoring an invalid JSON fragment value of attribute '%s': it is not exactly one JSON value, so it is written as a string."),
			InvalidFragmentName);
		return;
	}
	HOST_LOG(LogAnalytics, Warning, TEXT("Ignoring an invalid JSON fragment value of attribute '%s': it is not exactly one JSON value, so it is written as a string (%llu more such values since the last warning)."),
		InvalidFragmentName, SuppressedWarnings);
}

void FPayloadWriter::Bytes(const void* Data, int64 Count)
{
	// On the members directly: a short write right after Event() would otherwise read both
	// pointers back as one wide load that the stores just before cannot forward to.
	if (Count > 0)
	{
		if (End - Out < Count)
		{
			Out = Grow(Out, Count);
		}
		std::memcpy(Out, Data, size_t(Count));
		Out += Count;
	}
}

void FPayloadWriter::String(const TCHAR* Text, int32 Length)
{
	FCursor Cursor{ Out, End };
	PutText<true, false>(Cursor, Text, Length, 0);
	Out = Cursor.Out;
	End = Cursor.End;
}

void FPayloadWriter::Utf8(const TCHAR* Text, int32 Length)
{
	FCursor Cursor{ Out, End };
	PutText<false, false>(Cursor, Text, Length, 0);
	Out = Cursor.Out;
	End = Cursor.End;
}

void FPayloadWriter::Attribute(const FAnalyticsEventAttribute& Attribute)
{
	FCursor Cursor{ Out, End };
	PutAttribute<false>(Cursor, Attribute, 0);
	Out = Cursor.Out;
	End = Cursor.End;
}

int32 FPayloadWriter::EventParts(const FString& Name, const TArray<FAnalyticsEventAttribute>* Attributes, int64 Estimate)
{
	// Room for all of it as plain ASCII, once: its pieces then check nothing unless they outgrow
	// their share, and such a piece makes room for the whole estimate again.
	FCursor Cursor{ Out, End };
	Ensure(Cursor, Estimate);
	std::memcpy(Cursor.Out, ",{\"EventName\":", 14);
	Cursor.Out += 14;
	PutText<true, true>(Cursor, *Name, Name.Len(), Estimate);
	std::memcpy(Cursor.Out, ",\"DateOffset\":\"+00:00:00.000\"", 29);
	Cursor.Out += 29;
	const int32 HeadEnd = int32(Cursor.Out - Begin);
	if (Attributes)
	{
		for (const FAnalyticsEventAttribute& Attribute : *Attributes)
		{
			PutAttribute<true>(Cursor, Attribute, Estimate);
		}
	}
	std::memcpy(Cursor.Out, "}]}", 3);
	Cursor.Out += 3;
	Out = Cursor.Out;
	End = Cursor.End;
	return HeadEnd;
}

int32 FPayloadWriter::PlaceEvent(TArray<uint8>& Buffer, int32 At, const uint8* Text, int32 HeadEnd, int32 TextBytes, const TArray<uint8>& AttributesJson, bool bFirst, int32& OutEnd)
{
	// The head ends with the 13-byte age and its closing quote.
	constexpr int32 AgeFromHeadEnd = 14;
	const int32 Skipped = bFirst ? 1 : 0;
	const int32 Bytes = TextBytes - Skipped + AttributesJson.Num();
	if (Buffer.Num() - At < Bytes) [[unlikely]]
	{
		GrowRoom(Buffer.GetStd(), size_t(At) + size_t(Bytes));
	}
	uint8* Out = Buffer.GetData() + At;
	std::memcpy(Out, Text + Skipped, size_t(HeadEnd - Skipped));
	Out += HeadEnd - Skipped;
	const int32 AgeIndex = int32(Out - Buffer.GetData()) - AgeFromHeadEnd;
	if (!AttributesJson.IsEmpty())
	{
		std::memcpy(Out, AttributesJson.GetData(), size_t(AttributesJson.Num()));
		Out += AttributesJson.Num();
	}
	std::memcpy(Out, Text + HeadEnd, size_t(TextBytes - HeadEnd));
	OutEnd = At + Bytes;
	return AgeIndex;
}
