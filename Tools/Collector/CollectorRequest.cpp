/*
 * Turns the URL parameters and body of one request into an FCollectorRequest, or stops at the
 * first broken rule and describes it in OutReason. Both entry points reset the output, set the
 * protocol and run their checks as one && chain, so the order of the chain decides which reason
 * the sender sees. Expected parameters are taken by exact name and unknown ones are refused. A
 * failed parse can leave Out partly filled, so callers must go by the return value.
 */
#include "CollectorRequest.h"

#include <cctype>
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <set>

namespace
{
	// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
	bool IsValidUtf8(const std::string& Text)
	{
		const auto* Bytes = reinterpret_cast<const unsigned char*>(Text.data());
		const size_t Size = Text.size();
		for (size_t Index = 0; Index < Size;)
		{
			const unsigned char Lead = Bytes[Index];
			// The high bits of the lead byte give the length: 0xC3 starts two bytes, 0xE2 three. A
			// stray continuation byte such as 0x80 gives 0 and is refused.
			const size_t Length = Lead < 0x80 ? 1 : (Lead >> 5) == 0x6 ? 2 : (Lead >> 4) == 0xE ? 3 : (Lead >> 3) == 0x1E ? 4 : 0;
			// Checked before the continuation bytes are read, so a sequence cut off at the end of
			// the text is not read past it.
			if (Length == 0 || Index + Length > Size)
			{
				return false;
			}
			// The shift leaves just the payload bits of the lead byte. For E2 82 AC the mask is
			// 0x0F, and Code goes from 0x2 to 0x82 to 0x20AC.
			uint32 Code = Length == 1 ? Lead : Lead & (0x7F >> Length);
			for (size_t Next = 1; Next < Length; ++Next)
			{
				if ((Bytes[Index + Next] & 0xC0) != 0x80)
				{
					return false;
				}
				Code = (Code << 6) | (Bytes[Index + Next] & 0x3F);
			}
			// Indexed by sequence length. C1 81 decodes to 0x41, which is below 0x80 and would
			// have fitted in one byte, so it is refused.
			static constexpr uint32 Smallest[] = {0, 0, 0x80, 0x800, 0x10000};
			if (Code < Smallest[Length] || Code > 0x10FFFF || (Code >= 0xD800 && Code <= 0xDFFF))
			{
				return false;
			}
			Index += Length;
		}
		return true;
	}

	// Copies the parameter Name, which must appear exactly once and hold UTF-8 text.
	bool TakeParam(const FCollectorParams& Params, const std::string& Name, std::string& Out, std::string& OutReason)
	{
		const size_t Count = Params.count(Name);
		if (Count != 1)
		{
			OutReason = Count == 0 ? "missing URL parameter " + Name : "URL parameter " + Name + " given " + std::to_string(Count) + " times";
			return false;
		}
		// Out is written before the UTF-8 check, so after a failure it may hold the refused text.
		Out = Params.find(Name)->second;
		if (!IsValidUtf8(Out))
		{
			OutReason = "URL parameter " + Name + " is not valid UTF-8";
			return false;
		}
		return true;
	}

	bool TakeIdentity(const FCollectorParams& Params, FCollectorRequest& Out, std::string& OutReason)
	{
		return TakeParam(Params, "SessionID", Out.SessionId, OutReason) && TakeParam(Params, "AppID", Out.AppId, OutReason)
			&& TakeParam(Params, "AppVersion", Out.AppVersion, OutReason) && TakeParam(Params, "UserID", Out.UserId, OutReason);
	}

	bool IsReservedAttributeName(const std::string& Name)
	{
		const auto Equals = [&Name](const std::string& Reserved) {
			// The sizes must match first, because this form of std::equal reads as many characters
			// from Reserved as Name has. The casts matter too: tolower is undefined for a negative
			// char.
			return Name.size() == Reserved.size()
				&& std::equal(Name.begin(), Name.end(), Reserved.begin(), [](char A, char B) { return std::tolower(static_cast<unsigned char>(A)) == std::tolower(static_cast<unsigned char>(B)); });
		};
		return Name.empty() || Equals("EventName") || Equals("DateOffset");
	}

	// The index of "AttributeName<i>" or "AttributeValue<i>", written without leading zeros.
	std::optional<uint32> AttributeIndex(const std::string& Key, const std::string& Prefix)
	{
		// A bare "AttributeName" has no index and is therefore no attribute parameter.
		if (Key.size() <= Prefix.size() || Key.compare(0, Prefix.size(), Prefix) != 0)
		{
			return std::nullopt;
		}
		const char* First = Key.data() + Prefix.size();
		const char* Last = Key.data() + Key.size();
		uint32 Index = 0;
		const auto [End, Error] = std::from_chars(First, Last, Index);
		// The whole rest of the key must be a number that fits uint32, so "1x" fails while "0" and
		// "12" pass. Leading zeros have to fail because TakeLegacyAttributes rebuilds the key from
		// the number: "01" would be looked up as "1".
		if (Error != std::errc() || End != Last || (*First == '0' && Last - First > 1))
		{
			return std::nullopt;
		}
		return Index;
	}

	bool TakeLegacyAttributes(const FCollectorParams& Params, std::vector<FCollectorAttribute>& Out, std::string& OutReason)
	{
		// The set orders indices as numbers, so 10 follows 9, unlike the text order of Params. An
		// index enters even when just its name or its value was sent; the lookup below then
		// reports the missing half.
		std::set<uint32> Indices;
		for (const auto& Entry : Params)
		{
			const std::optional<uint32> NameIndex = AttributeIndex(Entry.first, "AttributeName");
			const std::optional<uint32> ValueIndex = AttributeIndex(Entry.first, "AttributeValue");
			if (NameIndex || ValueIndex)
			{
				Indices.insert(NameIndex ? *NameIndex : *ValueIndex);
			}
		}
		uint32 Expected = 0;
		for (const uint32 Index : Indices)
		{
			// With indices 0, 1 and 3, Expected is 2 when 3 comes up, and the reason names index
			// 2.
			if (Index != Expected)
			{
				OutReason = "attribute parameters skip index " + std::to_string(Expected);
				return false;
			}
			++Expected;
			const std::string Suffix = std::to_string(Index);
			FCollectorAttribute Attribute;
			std::string Text;
			if (!TakeParam(Params, "AttributeName" + Suffix, Attribute.Name, OutReason) || !TakeParam(Params, "AttributeValue" + Suffix, Text, OutReason))
			{
				return false;
			}
			if (IsReservedAttributeName(Attribute.Name))
			{
				OutReason = "AttributeName" + Suffix + " " + QuoteForReason(Attribute.Name) + " is not a valid attribute name";
				return false;
			}
			// Legacy values stay strings: "5" is not turned into a number.
			Attribute.Value = std::move(Text);
			Out.push_back(std::move(Attribute));
		}
		return true;
	}

	// Finds a parameter that the protocol does not have.
	template <typename FIsKnown>
	bool CheckNoOtherParams(const FCollectorParams& Params, FIsKnown IsKnown, std::string& OutReason)
	{
		for (const auto& Entry : Params)
		{
			if (!IsKnown(Entry.first))
			{
				OutReason = "unexpected URL parameter " + QuoteForReason(Entry.first);
				return false;
			}
		}
		return true;
	}
}

const char* LexToString(ECollectorProtocol Protocol)
{
	return Protocol == ECollectorProtocol::Legacy ? "legacy" : "collector";
}

bool IsValidIdempotencyKey(const std::string& Key, std::string& OutReason)
{
	const std::string Header = "the " + std::string(IdempotencyKeyHeader) + " header";
	if (Key.empty() || Key.size() > MaxIdempotencyKeyBytes)
	{
		OutReason = Header + (Key.empty() ? " is empty" : " has " + std::to_string(Key.size()) + " bytes, more than " + std::to_string(MaxIdempotencyKeyBytes));
		return false;
	}
	// The cast keeps bytes from 0x80 up from comparing as negative where char is signed. A space
	// (0x20) and DEL (0x7F) are refused.
	const auto Bad = std::find_if(Key.begin(), Key.end(), [](char Byte) { return static_cast<unsigned char>(Byte) < 0x21 || static_cast<unsigned char>(Byte) > 0x7E; });
	if (Bad != Key.end())
	{
		char Hex[8];
		std::snprintf(Hex, sizeof(Hex), "0x%02X", static_cast<unsigned int>(static_cast<unsigned char>(*Bad)));
		OutReason = Header + " has the byte " + Hex + " at offset " + std::to_string(Bad - Key.begin()) + "; only visible ASCII (0x21-0x7E) is allowed";
		return false;
	}
	return true;
}

std::string QuoteForReason(const std::string& Text)
{
	static constexpr size_t Limit = 80;
	// The JSON escapes turn a line break into the two characters \n, which keeps the reason on one
	// line.
	std::string Quoted = nlohmann::json(Text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
	// The limit applies to the escaped text with its quotes, while the size reported below is that
	// of the original. For 100 plain letters the quoted form has 102 bytes; the opening quote and
	// 79 letters remain, followed by the dots, a new closing quote and "(100 bytes)".
	if (Quoted.size() > Limit)
	{
		size_t Cut = Limit;
		// Never cut inside a multi-byte character.
		while (Cut > 0 && (static_cast<unsigned char>(Quoted[Cut]) & 0xC0) == 0x80)
		{
			--Cut;
		}
		Quoted = Quoted.substr(0, Cut) + "...\" (" + std::to_string(Text.size()) + " bytes)";
	}
	return Quoted;
}

bool ParseCollectorRequest(const FCollectorParams& Params, const std::string& Body, FCollectorRequest& Out, std::string& OutReason)
{
	static const char* const Known[] = {"SessionID", "AppID", "AppVersion", "UserID", "AppEnvironment", "UploadType"};
	const auto IsKnown = [](const std::string& Key) { return std::find(std::begin(Known), std::end(Known), Key) != std::end(Known); };
	// The reset also clears IdempotencyKey and Raw, which neither parser fills, so a caller has to
	// set them after this call.
	Out = FCollectorRequest();
	Out.Protocol = ECollectorProtocol::Collector;
	Out.BodyBytes = Body.size();
	// emplace makes the optional hold a string before it is filled, so an environment sent empty
	// stays distinct from one not sent. The body is parsed last, once the parameters have passed.
	return TakeIdentity(Params, Out, OutReason) && TakeParam(Params, "AppEnvironment", Out.AppEnvironment.emplace(), OutReason)
		&& TakeParam(Params, "UploadType", Out.UploadType.emplace(), OutReason) && CheckNoOtherParams(Params, IsKnown, OutReason)
		&& ParseCollectorPayload(Body, Out.Events, OutReason);
}

bool ParseLegacyRequest(const FCollectorParams& Params, FCollectorRequest& Out, std::string& OutReason)
{
	static const char* const Known[] = {"SessionID", "AppID", "AppVersion", "UserID", "EventName"};
	const auto IsKnown = [](const std::string& Key) {
		// Any well-formed index is known here; gaps and missing halves are left to
		// TakeLegacyAttributes.
		return std::find(std::begin(Known), std::end(Known), Key) != std::end(Known) || AttributeIndex(Key, "AttributeName") || AttributeIndex(Key, "AttributeValue");
	};
	Out = FCollectorRequest();
	Out.Protocol = ECollectorProtocol::Legacy;
	// This reference stays valid only while nothing else is added to Out.Events.
	FCollectorEvent& Event = Out.Events.emplace_back();
	// The check for other parameters must precede the attributes: TakeLegacyAttributes passes over
	// a key such as "AttributeName01" without a word, and here it is refused by name.
	return TakeIdentity(Params, Out, OutReason) && TakeParam(Params, "EventName", Event.Name, OutReason)
		&& CheckNoOtherParams(Params, IsKnown, OutReason) && TakeLegacyAttributes(Params, Event.Attributes, OutReason);
}
