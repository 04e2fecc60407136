// The JSON text of payloads, written by hand from UTF-16 straight into a UTF-8 byte buffer with no
// intermediate strings. A JSON string is the text up to its first NUL, quoted, with \b \t \n \f \r
// \" \\ for those units, "\u%04x" for every other unit below 0x20 and everything else unchanged
// ('/', 0x7F and non-ASCII included); an unpaired surrogate becomes U+FFFD. An attribute is
// ,"name":value with the value a JSON string, except a JSON fragment that is exactly one JSON
// value (one a typed attribute constructor formatted, or one JsonValueCheck::IsSingleValue
// accepts): that one is written bare, byte for byte, whitespace around it included. A fragment
// that is not is written as a JSON string, counted and warned about (LogAnalytics, at most once
// a minute per process). An event object is {"EventName":name,"DateOffset":"+00:00:00.000"
// then its attributes and }.
//
// Threads: a writer belongs to the thread that made it and to its buffer; no locks, no blocking.
// The warning is logged when the writer is destroyed, once its text is complete: a log output
// that records an event then finds no half-written buffer.
#pragma once

#include "AnalyticsEventAttribute.h"

#include <cstring>
#include <vector>

namespace PayloadJson
{
	// Bytes of an attribute's text when its name and value are ASCII needing no escapes.
	inline int64 EstimateAttributeSize(const FAnalyticsEventAttribute& Attribute)
	{
		return int64(Attribute.GetName().Len()) + Attribute.GetValue().Len() + (Attribute.IsJsonFragment() ? 4 : 6);
	}

	// Bytes of an event's own text as EventParts writes it (the payload's closing ]} included)
	// when every name and value is ASCII needing no escapes.
	inline int64 EstimateEventParts(const FString& Name, const TArray<FAnalyticsEventAttribute>* Attributes)
	{
		int64 Estimate = 48 + Name.Len();
		if (Attributes)
		{
			for (const FAnalyticsEventAttribute& Attribute : *Attributes)
			{
				Estimate += EstimateAttributeSize(Attribute);
			}
		}
		return Estimate;
	}

	// Writes the 13-character age "+HH:MM:SS.mmm" of AgeTicks (100 ns units), truncating each
	// field; a negative age reads as zero and a day or more as +23:59:59.000.
	void FormatAge(int64 AgeTicks, uint8* Out);
}

// Writes into a byte buffer from a start position on, through a raw cursor. The buffer's size is
// grown ahead of the cursor, to its whole capacity and without filling, so bytes past Position()
// are spare room, not text: Trim() cuts them off, or the owner keeps them for its next write.
class FPayloadWriter
{
public:
	// Writes from byte StartAt (at most the buffer's size) on; ExpectedBytes sizes the first
	// growth, and writing more is allowed.
	FPayloadWriter(TArray<uint8>& InBuffer, int32 StartAt, int64 ExpectedBytes)
		: FPayloadWriter(InBuffer.GetStd(), StartAt, ExpectedBytes)
	{
	}
	FPayloadWriter(TArray<uint8>::FStorage& InBuffer, int32 StartAt, int64 ExpectedBytes);
	// Logs the warning for an invalid fragment, when one is due.
	~FPayloadWriter() { if (!InvalidFragmentName.IsEmpty()) { WarnInvalidFragment(); } }
	FPayloadWriter(const FPayloadWriter&) = delete;
	FPayloadWriter& operator=(const FPayloadWriter&) = delete;

	template <size_t N>
	void Literal(const char (&Text)[N]) { Bytes(Text, int64(N - 1)); }
	void Bytes(const void* Data, int64 Count);
	// The text up to its first NUL as a quoted, escaped JSON string.
	void String(const TCHAR* Text, int32 Length);
	void String(const FString& Text) { String(*Text, Text.Len()); }
	// The text up to its first NUL as UTF-8, without quotes or escapes.
	void Utf8(const TCHAR* Text, int32 Length);
	// ,"name":value
	void Attribute(const FAnalyticsEventAttribute& Attribute);
	// An event's own text, written apart from the payload it goes into: the head
	// ,{"EventName":name,"DateOffset":"+00:00:00.000" and then the tail: the attribute texts of
	// Attributes (may be null), } and the payload's closing ]}. Estimate is
	// PayloadJson::EstimateEventParts(Name, Attributes), which callers need too. Returns the
	// position where the head ends.
	int32 EventParts(const FString& Name, const TArray<FAnalyticsEventAttribute>* Attributes, int64 Estimate);
	// Puts such a text (TextBytes long, its head HeadEnd) into Buffer at At, over what lies
	// there: the head, without its comma if bFirst, then AttributesJson, then the tail. Copied
	// straight into the room a writer grew past At, which most events find; else the buffer
	// grows first, as a writer grows it. Sets OutEnd to where the event ends and returns the
	// position of its 13-byte age.
	static int32 PlaceEvent(TArray<uint8>& Buffer, int32 At, const uint8* Text, int32 HeadEnd, int32 TextBytes, const TArray<uint8>& AttributesJson, bool bFirst, int32& OutEnd);

	// Bytes from the buffer's start to the cursor.
	int32 Position() const { return int32(Out - Begin); }
	// JSON-fragment values written so far that were not one JSON value (written as strings).
	int32 InvalidFragments() const { return NumInvalidFragments; }
	// Cuts the buffer to Position().
	void Trim()
	{
		Buffer.resize(size_t(Out - Begin));
		End = Out;
	}

private:
	// The cursor as local values while text is written: byte stores cannot then be taken for
	// stores into the writer itself, so the compiler keeps both pointers in registers.
	struct FCursor
	{
		uint8* Out;
		uint8* End;
	};

	// Makes room for Count bytes past At (moving the buffer when it must); returns where At is
	// now, End being updated.
	uint8* Grow(uint8* At, int64 Count);
	// Makes Buffer's size its whole capacity, which grows first when it is under Needed bytes.
	static void GrowRoom(TArray<uint8>::FStorage& Buffer, size_t Needed);
	void Ensure(FCursor& Cursor, int64 Count);
	// bReserved: the event's room was made ahead, and only a piece that outgrows its share makes
	// more, for itself and Reserve bytes after it.
	// A JSON string (bQuoted) or a fragment's bare UTF-8.
	template <bool bQuoted, bool bReserved>
	void PutText(FCursor& Cursor, const TCHAR* Text, int32 Length, int64 Reserve);
	// The rest of such a text from its first unit that a run does not copy.
	template <bool bQuoted>
	FCursor PutTextRest(FCursor Cursor, const TCHAR* Text, const TCHAR* TextEnd, int64 Reserve);
	template <bool bReserved>
	void PutAttribute(FCursor& Cursor, const FAnalyticsEventAttribute& Attribute, int64 Reserve);
	// Writes the value of a fragment that is not one JSON value as a string, and counts it.
	void InvalidFragment(const FAnalyticsEventAttribute& Attribute);
	// Out of line, so that the inline destructor stays small.
	void WarnInvalidFragment();

	TArray<uint8>::FStorage& Buffer;
	uint8* Begin;
	uint8* Out;
	uint8* End;
	int32 NumInvalidFragments = 0;
	// The warning due at destruction (none while the name is empty: no attribute has that name)
	// and how many were held back before it.
	FString InvalidFragmentName;
	uint64 SuppressedWarnings = 0;
};
