// Fuzz target: the delivery spool's file reader. The input is a whole spool file's bytes, read as
// of a fixed time. A file that reads must give a payload {"Events":[...]} that nlohmann::json
// parses, with NumEvents (at least one) event objects, each opening with its "EventName" string
// and then the age text "DateOffset" that the reader wrote; the header read alone must give the
// same identities; reading again, even at another time, must give as many bytes; and a file read
// as unfinished, once finished in place the way a recovering reader does it, must read as
// finished with the same payload under its key.
#include "FuzzSupport.h"
#include "JsonValueCheck.h"
#include "SpoolFormat.h"

#include <cstring>
#include <nlohmann/json.hpp>
#include <vector>

namespace
{
	FDateTime ReadTime() { return FDateTime(2021, 1, 1) + FTimespan::FromSeconds(90.0); }

	std::string Text(const TArray<uint8>& Bytes) { return std::string(reinterpret_cast<const char*>(Bytes.GetData()), size_t(Bytes.Num())); }

	// Each event's text opens with its name and then the age the reader wrote. (Later keys are
	// the file's own: a repeated "DateOffset" comes through as it was.)
	void CheckEventHeads(const std::string& Payload, int32 NumEvents)
	{
		const uint8* At = reinterpret_cast<const uint8*>(Payload.data()) + 11;
		const uint8* const Limit = reinterpret_cast<const uint8*>(Payload.data()) + Payload.size() - 2;
		for (int32 Index = 0; Index < NumEvents; ++Index)
		{
			FUZZ_CHECK(Index == 0 || *At++ == ',', "event %d does not follow a comma", Index);
			const uint8* End = nullptr;
			const uint8* NameEnd = nullptr;
			FUZZ_CHECK(JsonValueCheck::SkipValue(At, Limit, End), "event %d is not one JSON value", Index);
			const std::string Event(reinterpret_cast<const char*>(At), size_t(End - At));
			FUZZ_CHECK(Event.rfind("{\"EventName\":\"", 0) == 0 && JsonValueCheck::SkipValue(At + 13, End, NameEnd), "event %d opens otherwise: %s", Index, Event.c_str());
			const std::string Rest(reinterpret_cast<const char*>(NameEnd), size_t(End - NameEnd));
			FUZZ_CHECK(Rest.rfind(",\"DateOffset\":\"", 0) == 0 && Rest.size() > 29 && FuzzSupport::IsAgeText(Rest.substr(15, 13)) && Rest[28] == '"',
				"event %d has no age after its name: %s", Index, Event.c_str());
			At = End;
		}
		FUZZ_CHECK(At == Limit, "bytes after the last event: %s", Payload.c_str());
	}

	void CheckPayload(const SpoolFormat::FParsedFile& Parsed)
	{
		const std::string Payload = Text(Parsed.Payload);
		FUZZ_CHECK(Parsed.NumEvents > 0, "a file read with %d events", Parsed.NumEvents);
		FUZZ_CHECK(Payload.rfind("{\"Events\":[", 0) == 0 && Payload.size() > 13 && Payload.compare(Payload.size() - 2, 2, "]}") == 0,
			"payload of another shape: %s", Payload.c_str());
		const nlohmann::json Document = nlohmann::json::parse(Payload, nullptr, false);
		FUZZ_CHECK(!Document.is_discarded(), "the payload is not JSON: %s", Payload.c_str());
		FUZZ_CHECK(Document.is_object() && Document.size() == 1 && Document.contains("Events") && Document["Events"].is_array(), "payload of another shape: %s", Payload.c_str());
		const nlohmann::json& Events = Document["Events"];
		FUZZ_CHECK(Events.size() == size_t(Parsed.NumEvents), "%zu events in a payload read with %d", Events.size(), Parsed.NumEvents);
		for (const nlohmann::json& Event : Events)
		{
			FUZZ_CHECK(Event.is_object() && Event.contains("EventName") && Event["EventName"].is_string(), "an event without a name: %s", Event.dump().c_str());
		}
		CheckEventHeads(Payload, Parsed.NumEvents);
	}

	bool SameParams(const FDeliveryParams& A, const FDeliveryParams& B)
	{
		return A.SessionID.ToUTF8() == B.SessionID.ToUTF8() && A.AppID.ToUTF8() == B.AppID.ToUTF8() && A.AppVersion.ToUTF8() == B.AppVersion.ToUTF8()
			&& A.UserID.ToUTF8() == B.UserID.ToUTF8() && A.AppEnvironment.ToUTF8() == B.AppEnvironment.ToUTF8() && A.UploadType.ToUTF8() == B.UploadType.ToUTF8();
	}

	// What a reader that recovers the file does to it, in memory: closes the payload after its
	// whole events and writes the finish block.
	void CheckFinishedInPlace(const uint8* Data, size_t Size, const SpoolFormat::FParsedFile& Parsed)
	{
		std::vector<uint8> Bytes(Data, Data + Size);
		uint8* Payload = Bytes.data() + SpoolFormat::HeaderBytes;
		std::memcpy(Payload + Parsed.GoodLength, "]}", 2);
		const FGuid Key(1, 2, 3, 4);
		SpoolFormat::WriteFinish(Bytes.data(), Key, Payload, Parsed.GoodLength + 2, uint32(Parsed.NumEvents));
		SpoolFormat::FParsedFile Finished;
		FString Problem;
		FUZZ_CHECK(SpoolFormat::Parse(Bytes.data(), int64(Size), ReadTime(), Finished, Problem), "a recovered file does not read: %s", Problem.ToUTF8().c_str());
		FUZZ_CHECK(Finished.State == SpoolFormat::EState::Finished && Finished.Key == Key, "a recovered file reads as unfinished");
		FUZZ_CHECK(Finished.Payload == Parsed.Payload && Finished.NumEvents == Parsed.NumEvents, "a recovered file reads other events");
		FUZZ_CHECK(SameParams(Finished.Params, Parsed.Params), "a recovered file reads other identities");
	}
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
	FuzzSupport::Initialize();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8* Data, size_t Size)
{
	SpoolFormat::FParsedFile Parsed;
	FString Problem;
	const bool bRead = SpoolFormat::Parse(Data, int64(Size), ReadTime(), Parsed, Problem);
	if (!bRead)
	{
		FUZZ_CHECK(!Problem.IsEmpty(), "a file refused without a problem");
		return 0;
	}
	CheckPayload(Parsed);
	FUZZ_CHECK(size_t(SpoolFormat::HeaderBytes) + Parsed.GoodLength + 2 <= Size, "whole events end at %u, past the file's %zu bytes", Parsed.GoodLength, Size);

	SpoolFormat::FParsedFile Later;
	FUZZ_CHECK(SpoolFormat::Parse(Data, int64(Size), ReadTime() + FTimespan::FromDays(3.0), Later, Problem), "a file no longer reads later");
	FUZZ_CHECK(Later.Payload.Num() == Parsed.Payload.Num() && Later.NumEvents == Parsed.NumEvents && Later.Key == Parsed.Key, "a file reads otherwise later");

	SpoolFormat::FParsedFile Header;
	FUZZ_CHECK(SpoolFormat::ParseHeader(Data, int64(Size), Header, Problem), "a file reads but its header does not");
	FUZZ_CHECK(SameParams(Header.Params, Parsed.Params) && Header.State == Parsed.State && Header.Key == Parsed.Key
		&& (Parsed.State == SpoolFormat::EState::Building || Header.NumEvents == Parsed.NumEvents), "the header alone reads otherwise");

	if (Parsed.State == SpoolFormat::EState::Building)
	{
		CheckFinishedInPlace(Data, Size, Parsed);
	}
	return 0;
}
