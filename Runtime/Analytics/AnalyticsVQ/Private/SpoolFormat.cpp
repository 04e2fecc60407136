/*
 * Lays out, seals and reads back the bytes of a spool file, working only on memory the caller
 * passes in. A header starts as Building in WriteHeader, turns Finished in WriteFinish and may go
 * back through UndoFinish. Reading runs through ParseHeader, which settles the state, and then
 * Parse, which walks the events and swaps each stored time for an age in a copy. Separate
 * checksums cover the fixed fields, the finish block and the finished payload, so the committed
 * length and the attempt count can change without upsetting them.
 */
#include "SpoolFormat.h"

#include "Crc32c.h"
#include "JsonValueCheck.h"
#include "PayloadJson.h"

#include <array>
#include <atomic>
#include <cstring>

namespace SpoolFormat
{
	namespace
	{
		constexpr char Magic[8] = { 'V', 'Q', 'S', 'P', 'O', 'O', 'L', '1' };
		constexpr uint32 Version = 1;
		constexpr int32 ParamsOffset = 80;
		// 4096 - 80 leaves 4016 bytes; the six length fields take 12 of them, so the identities
		// share at most 4004 bytes of text.
		constexpr int32 MaxParamsBytes = HeaderBytes - ParamsOffset;
		constexpr char Prefix[] = "{\"Events\":[";
		// Counted without the terminating zero that sizeof would include.
		constexpr int32 PrefixBytes = 11;
		constexpr char NameHead[] = "{\"EventName\":";
		constexpr int32 NameHeadBytes = 13;
		constexpr char AgeHead[] = ",\"DateOffset\":\"";
		constexpr int32 AgeHeadBytes = 15;

		void Put32(uint8* At, uint32 Value) { std::memcpy(At, &Value, 4); }
		void Put64(uint8* At, uint64 Value) { std::memcpy(At, &Value, 8); }
		uint32 Get32(const uint8* At)
		{
			uint32 Value;
			std::memcpy(&Value, At, 4);
			return Value;
		}
		uint64 Get64(const uint8* At)
		{
			uint64 Value;
			std::memcpy(&Value, At, 8);
			return Value;
		}

		// The sum over bytes 0 to 23 is carried on into the identity block, leaving out the fields
		// between, which change while the file lives. ParamsLength must already be known to fit
		// the header.
		uint32 StaticChecksum(const uint8* Header, uint32 ParamsLength)
		{
			return FCrc32c::Compute(Header + ParamsOffset, ParamsLength, FCrc32c::Compute(Header, 24));
		}

		// The six identities in the order the header keeps them.
		template <typename TParams>
		auto ParamFields(TParams& Params, int32 Index)
		{
			// WriteHeader and ReadParams both go by this order: changing it would put the texts of
			// existing files into the wrong fields, with no checksum to notice.
			const std::array Fields{ &Params.SessionID, &Params.AppID, &Params.AppVersion, &Params.UserID, &Params.AppEnvironment, &Params.UploadType };
			return Fields[Index];
		}
		constexpr int32 NumParamFields = 6;

		bool ReadParams(const uint8* Block, uint32 Length, FDeliveryParams& Out)
		{
			uint32 At = 0;
			for (int32 Index = 0; Index < NumParamFields; ++Index)
			{
				// At never passes Length, so the unsigned subtraction cannot wrap.
				if (Length - At < 2)
				{
					return false;
				}
				const uint32 FieldBytes = uint32(Block[At]) | uint32(Block[At + 1]) << 8;
				At += 2;
				if (FieldBytes > Length - At)
				{
					return false;
				}
				*ParamFields(Out, Index) = FString::FromUTF8(reinterpret_cast<const ANSICHAR*>(Block + At), int32(FieldBytes));
				At += FieldBytes;
			}
			// Bytes left over after the sixth text make the block invalid too.
			return At == Length;
		}

		// The sum covers bytes 40 to 71, so the attempt count at 76 may change after the finish
		// without undoing it.
		bool IsFinishValid(const uint8* Header)
		{
			return Get32(Header + 40) == uint32(EState::Finished) && Get32(Header + 72) == FCrc32c::Compute(Header + 40, 32);
		}

		bool Fail(FString& OutProblem, const TCHAR* Problem)
		{
			OutProblem = Problem;
			return false;
		}
	}

	// On false, Header is already cleared and may hold some of the texts, which is why
	// RewriteParams builds in a buffer of its own.
	bool WriteHeader(uint8* Header, const FDeliveryParams& Params, int64 CreatedTicks)
	{
		std::memset(Header, 0, HeaderBytes);
		uint32 At = ParamsOffset;
		for (int32 Index = 0; Index < NumParamFields; ++Index)
		{
			const std::string Text = ParamFields(Params, Index)->ToUTF8();
			if (Text.size() > 0xFFFF || At + 2 + Text.size() > uint32(HeaderBytes))
			{
				return false;
			}
			// Low byte first: a text of 300 bytes is stored as 44, 1.
			Header[At] = uint8(Text.size());
			Header[At + 1] = uint8(Text.size() >> 8);
			std::memcpy(Header + At + 2, Text.data(), Text.size());
			At += 2 + uint32(Text.size());
		}
		std::memcpy(Header, Magic, 8);
		Put32(Header + 8, Version);
		Put32(Header + 12, At - ParamsOffset);
		Put64(Header + 16, uint64(CreatedTicks));
		// Computed once the magic, version, length and time stand in place, since it covers them.
		Put32(Header + 24, StaticChecksum(Header, At - ParamsOffset));
		Put32(Header + 40, uint32(EState::Building));
		return true;
	}

	void RewriteParams(uint8* Header, const FDeliveryParams& Params)
	{
		uint8 Fresh[HeaderBytes];
		if (WriteHeader(Fresh, Params, int64(Get64(Header + 16))))
		{
			// The fields past the checksum (lengths, finish block, attempts) stay as they are.
			std::memcpy(Header, Fresh, 32);
			std::memcpy(Header + ParamsOffset, Fresh + ParamsOffset, HeaderBytes - ParamsOffset);
		}
	}

	// One store is enough: IsFinishValid wants the Finished state, and the rest of the block may
	// stay. Parse then goes by the committed length at 32, which is not touched here.
	void UndoFinish(uint8* Header)
	{
		std::atomic_ref<uint32>(*reinterpret_cast<uint32*>(Header + 40)).store(uint32(EState::Building), std::memory_order_release);
	}

	void WriteFinish(uint8* Header, const FGuid& Key, const uint8* Payload, uint32 Length, uint32 NumEvents)
	{
		Put32(Header + 44, Length);
		Put32(Header + 48, NumEvents);
		Put32(Header + 52, FCrc32c::Compute(Payload, Length));
		Put32(Header + 56, Key.A);
		Put32(Header + 60, Key.B);
		Put32(Header + 64, Key.C);
		Put32(Header + 68, Key.D);
		Put32(Header + 40, uint32(EState::Finished));
		// Last: a finish cut short by a crash leaves a block whose checksum fails, read as unfinished.
		Put32(Header + 72, FCrc32c::Compute(Header + 40, 32));
	}

	// Thirteen digits of 5 bits, highest first: ten zeros followed by "01A" give 1 * 32 + 10 = 42.
	// Lower-case letters are refused, and OutTicks is set only on success.
	bool DecodeTime(const uint8* In, int64& OutTicks)
	{
		uint64 Value = 0;
		for (int32 Index = 0; Index < AgeBytes; ++Index)
		{
			const uint8 C = In[Index];
			const int32 Digit = C >= '0' && C <= '9' ? C - '0' : (C >= 'A' && C <= 'V' ? C - 'A' + 10 : -1);
			// The first digit holds the top bits of 65: a value of 2^63 or more is no time.
			if (Digit < 0 || (Index == 0 && Digit > 7))
			{
				return false;
			}
			Value = Value << 5 | uint64(Digit);
		}
		OutTicks = int64(Value);
		return true;
	}

	// Size is that of the whole file, but only the header's bytes are read from Data, so LoadKnown
	// can pass a header alone.
	bool ParseHeader(const uint8* Data, int64 Size, FParsedFile& Out, FString& OutProblem)
	{
		if (Size < HeaderBytes || Size > HeaderBytes + MaxPayloadBytes)
		{
			return Fail(OutProblem, TEXT("its size is out of bounds"));
		}
		if (std::memcmp(Data, Magic, 8) != 0 || Get32(Data + 8) != Version)
		{
			return Fail(OutProblem, TEXT("it is not a spool file of this version"));
		}
		const uint32 ParamsLength = Get32(Data + 12);
		// The order matters: the length is bounded before the checksum runs over that many bytes,
		// and the texts are read only once the checksum holds.
		if (ParamsLength > uint32(MaxParamsBytes) || Get32(Data + 24) != StaticChecksum(Data, ParamsLength)
			|| !ReadParams(Data + ParamsOffset, ParamsLength, Out.Params))
		{
			return Fail(OutProblem, TEXT("its header is damaged"));
		}
		Out.CreatedTicks = int64(Get64(Data + 16));
		Out.Attempts = Get32(Data + AttemptsOffset);
		// A finish block that fails its check is no error here: the file counts as still being
		// built, and Parse saves its whole events.
		Out.State = IsFinishValid(Data) ? EState::Finished : EState::Building;
		Out.NumEvents = Out.State == EState::Finished ? int32(Get32(Data + 48) & 0x7FFFFFFF) : 0;
		if (Out.State == EState::Finished)
		{
			Out.Key = FGuid(Get32(Data + 56), Get32(Data + 60), Get32(Data + 64), Get32(Data + 68));
		}
		return true;
	}

	uint32 FinishedLength(const uint8* Header)
	{
		return Get32(Header + 44);
	}

	bool MatchesFinishedChecksum(const uint8* Header, const uint8* Payload, uint32 Length)
	{
		return IsFinishValid(Header) && Get32(Header + 44) == Length && Get32(Header + 52) == FCrc32c::Compute(Payload, Length);
	}

	namespace
	{
		// One event of the payload text at At (with its leading comma unless first), ending
		// before Limit: appends it to Out with its age as of Now; returns its end, or null.
		const uint8* TakeEvent(const uint8* At, const uint8* Limit, bool bFirst, FDateTime Now, TArray<uint8>& Out)
		{
			// Start includes the comma, Object does not. Out grows only after every check has
			// passed, so a null return leaves it as it was.
			const uint8* Start = At;
			if (!bFirst && (At >= Limit || *At++ != ','))
			{
				return nullptr;
			}
			const uint8* Object = At;
			const uint8* NameEnd = nullptr;
			if (Limit - At < NameHeadBytes + 2 || std::memcmp(At, NameHead, NameHeadBytes) != 0 || At[NameHeadBytes] != '"'
				|| !JsonValueCheck::SkipValue(At + NameHeadBytes, Limit, NameEnd))
			{
				return nullptr;
			}
			const uint8* Age = NameEnd + AgeHeadBytes;
			int64 Ticks = 0;
			const uint8* ObjectEnd = nullptr;
			if (Limit - NameEnd < AgeHeadBytes + AgeBytes + 1 || std::memcmp(NameEnd, AgeHead, AgeHeadBytes) != 0
				|| Age[AgeBytes] != '"' || !DecodeTime(Age, Ticks)
				// A second member of either name would let a reader take another name or age.
				|| !JsonValueCheck::SkipObjectNamingOnce(Object, Limit, "EventName", "DateOffset", ObjectEnd))
			{
				return nullptr;
			}
			const int32 OutStart = Out.Num();
			Out.Append(Start, int32(ObjectEnd - Start));
			// The age goes over the time at the same offset in the copy, leaving the input as its
			// checksum knows it. For a first event named "x" that offset is 13 + 3 + 15 = 31.
			PayloadJson::FormatAge((Now - FDateTime(Ticks)).GetTicks(), Out.GetData() + OutStart + (Age - Start));
			return ObjectEnd;
		}
	}

	bool Parse(const uint8* Data, int64 Size, FDateTime Now, FParsedFile& Out, FString& OutProblem)
	{
		if (!ParseHeader(Data, Size, Out, OutProblem))
		{
			return false;
		}
		const uint8* Payload = Data + HeaderBytes;
		const bool bFinished = Out.State == EState::Finished;
		// Bytes copied out of a file: the committed length is a plain field here, at any alignment.
		const uint64 Length = Get32(Data + (bFinished ? 44 : 32));
		if (Length > uint64(Size - HeaderBytes) || Length < uint64(PrefixBytes + 2) || std::memcmp(Payload, Prefix, PrefixBytes) != 0)
		{
			return Fail(OutProblem, TEXT("its payload is cut short"));
		}
		if (bFinished && !MatchesFinishedChecksum(Data, Payload, uint32(Length)))
		{
			return Fail(OutProblem, TEXT("its payload checksum does not match"));
		}
		// The length counts the closing "]}", so events must end two bytes earlier: with a length
		// of 113 they fill bytes 11 to 110.
		const uint8* Limit = Payload + Length - 2;
		const uint8* At = Payload + PrefixBytes;
		Out.Payload.Reset();
		// What is kept never outgrows what was read, so it is made room for once.
		Out.Payload.Reserve(int32(Length));
		Out.Payload.Append(Payload, PrefixBytes);
		int32 NumEvents = 0;
		while (At < Limit)
		{
			// The walk ends at the first text that is no whole event; a file being built keeps
			// what came before, a finished one is refused below.
			const uint8* Next = TakeEvent(At, Limit, NumEvents == 0, Now, Out.Payload);
			if (!Next)
			{
				break;
			}
			At = Next;
			++NumEvents;
		}
		if (bFinished && (At != Limit || Limit[0] != ']' || Limit[1] != '}' || NumEvents != Out.NumEvents))
		{
			return Fail(OutProblem, TEXT("its payload is not a list of events"));
		}
		if (NumEvents == 0)
		{
			// Exactly 13 committed bytes are the prefix and its closing, so no event was ever
			// there; a longer text held something that could not be read.
			Out.bEmpty = !bFinished && Length == uint64(PrefixBytes + 2);
			return Fail(OutProblem, TEXT("it holds no whole event"));
		}
		Out.Payload.Append(reinterpret_cast<const uint8*>("]}"), 2);
		Out.NumEvents = NumEvents;
		// Measured in the file's own text: after one event of 100 bytes it is 111, where
		// FinishRecovered puts "]}" for a finished length of 113.
		Out.GoodLength = uint32(At - Payload);
		return true;
	}
}
