// Reads a payload with the JSON parser's event interface rather than into a document, because a
// document keeps only the last of several members of the same name, and an event may carry an
// attribute name twice.
#include "CollectorRequest.h"

#include <cctype>

namespace
{
	using FJson = nlohmann::json;

	// Both texts must end together, so "EventNames" does not match "EventName".
	bool EqualsIgnoreCase(const std::string& A, const char* B)
	{
		size_t Index = 0;
		for (; Index < A.size() && B[Index] != '\0'; ++Index)
		{
			if (std::tolower(static_cast<unsigned char>(A[Index])) != std::tolower(static_cast<unsigned char>(B[Index])))
			{
				return false;
			}
		}
		return Index == A.size() && B[Index] == '\0';
	}

	// A state machine over the parser's callbacks: Level says where the reader stands, and each
	// callback accepts or refuses what it is given by that. Returning false stops the parse, and
	// the reason is kept for the caller. Events go straight into the caller's vector, so after a
	// failure it may hold a partly read event. Objects and arrays inside an event are refused,
	// which is why four levels are enough.
	class FPayloadReader final : public nlohmann::json_sax<FJson>
	{
	public:
		explicit FPayloadReader(std::vector<FCollectorEvent>& InEvents) : Events(InEvents) {}

		const std::string& GetReason() const { return Reason; }

		bool null() override { return Scalar(FJson(nullptr)); }
		bool boolean(bool Value) override { return Scalar(FJson(Value)); }
		bool number_integer(number_integer_t Value) override { return Scalar(FJson(Value)); }
		bool number_unsigned(number_unsigned_t Value) override { return Scalar(FJson(Value)); }
		bool number_float(number_float_t Value, const string_t&) override { return Scalar(FJson(Value)); }
		bool string(string_t& Value) override { return Scalar(FJson(std::move(Value))); }
		bool binary(binary_t&) override { return Fail("the payload holds binary data"); }

		bool start_object(std::size_t) override
		{
			switch (Level)
			{
			case ELevel::Before: Level = ELevel::Document; return true;
			case ELevel::Document: return Fail("\"Events\" is not an array");
			case ELevel::Events: return StartEvent();
			case ELevel::Event: return Fail(Where() + "attribute " + QuoteForReason(Key) + " has an object value; only strings, numbers, booleans and null are allowed");
			}
			return false;
		}

		bool key(string_t& Name) override
		{
			if (Level == ELevel::Document)
			{
				if (Name != "Events")
				{
					return Fail("unexpected member " + QuoteForReason(Name) + " beside \"Events\"");
				}
				if (bSawEvents)
				{
					return Fail("the payload has two \"Events\" members");
				}
				bSawEvents = true;
				return true;
			}
			// Kept until the value arrives in the next callback, which stores it under this name
			// or quotes the name in a refusal.
			Key = std::move(Name);
			return true;
		}

		bool end_object() override
		{
			if (Level == ELevel::Event)
			{
				return EndEvent();
			}
			// Only the document's own closing brace gets this far. "{}" fails here, while an empty
			// "Events" array passes and yields no events.
			if (!bSawEvents)
			{
				return Fail("the payload has no \"Events\" array");
			}
			Level = ELevel::Before;
			return true;
		}

		bool start_array(std::size_t) override
		{
			switch (Level)
			{
			case ELevel::Before: return Fail("the payload is an array, not an object");
			case ELevel::Document: Level = ELevel::Events; return true;
			case ELevel::Events: return Fail("Events[" + std::to_string(Events.size()) + "] is an array, not an object");
			case ELevel::Event: return Fail(Where() + "attribute " + QuoteForReason(Key) + " has an array value; only strings, numbers, booleans and null are allowed");
			}
			return false;
		}

		bool end_array() override
		{
			// The array of "Events" is the only one start_array lets in, so its end leads back to
			// the document.
			Level = ELevel::Document;
			return true;
		}

		bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& Error) override
		{
			// The parser quotes the bytes it stopped at, which need not be UTF-8.
			const std::string Escaped = FJson(std::string(Error.what())).dump(-1, ' ', false, FJson::error_handler_t::replace);
			// The dump replaced the bad bytes but also added quotes and escapes; parsing it takes
			// those off and leaves valid UTF-8.
			return Fail("the payload is not valid JSON: " + FJson::parse(Escaped).get<std::string>());
		}

	private:
		// Where the reader stands: before the document, inside it, inside "Events", inside one event.
		enum class ELevel : uint8
		{
			Before,
			Document,
			Events,
			Event,
		};

		bool Fail(std::string InReason)
		{
			// The first reason is the one that explains the others.
			if (Reason.empty())
			{
				Reason = std::move(InReason);
			}
			return false;
		}

		// The current event is already in the vector, hence the - 1. Refusals of an element that
		// is not an object use size() itself, as nothing was added for it: with two events read,
		// both ways name the third element Events[2].
		std::string Where() const { return "Events[" + std::to_string(Events.size() - 1) + "]: "; }

		bool Scalar(FJson Value)
		{
			switch (Level)
			{
			case ELevel::Before: return Fail("the payload is not a JSON object");
			case ELevel::Document: return Fail("\"Events\" is not an array");
			case ELevel::Events: return Fail("Events[" + std::to_string(Events.size()) + "] is not an object");
			case ELevel::Event: return AddMember(std::move(Value));
			}
			return false;
		}

		bool StartEvent()
		{
			Events.emplace_back();
			bSawName = false;
			Level = ELevel::Event;
			return true;
		}

		bool AddMember(FJson Value);

		// Members may come in any order, so whether one is missing is known only at the closing
		// brace.
		bool EndEvent()
		{
			if (!bSawName)
			{
				return Fail(Where() + "the event has no \"EventName\"");
			}
			if (!Events.back().DateOffset)
			{
				return Fail(Where() + "the event has no \"DateOffset\"");
			}
			Level = ELevel::Events;
			return true;
		}

		std::vector<FCollectorEvent>& Events;
		ELevel Level = ELevel::Before;
		bool bSawEvents = false;
		// A flag of its own, because an empty "EventName" is accepted and could not be told from a
		// missing one by the text. DateOffset is optional and needs no flag.
		bool bSawName = false;
		std::string Key;
		std::string Reason;
	};

	bool FPayloadReader::AddMember(FJson Value)
	{
		FCollectorEvent& Event = Events.back();
		if (Key == "EventName" || Key == "DateOffset")
		{
			const bool bName = Key == "EventName";
			if (bName ? bSawName : Event.DateOffset.has_value())
			{
				return Fail(Where() + "the event has two \"" + Key + "\" members");
			}
			if (!Value.is_string())
			{
				return Fail(Where() + "\"" + Key + "\" is not a string");
			}
			std::string Text = Value.get<std::string>();
			if (!bName && !IsValidDateOffset(Text))
			{
				return Fail(Where() + "\"DateOffset\" " + QuoteForReason(Text) + " is not of the form +HH:MM:SS.mmm");
			}
			(bName ? Event.Name : Event.DateOffset.emplace()) = std::move(Text);
			bSawName = bSawName || bName;
			return true;
		}
		// The exact spellings were handled above, so a match here is another casing, such as
		// "eventname". It is refused rather than stored as an ordinary attribute.
		if (Key.empty() || EqualsIgnoreCase(Key, "EventName") || EqualsIgnoreCase(Key, "DateOffset"))
		{
			return Fail(Where() + QuoteForReason(Key) + " is not a valid attribute name");
		}
		// Repeated names are appended in the order they came. Moving from Key is fine because
		// key() sets it again before the next value.
		Event.Attributes.push_back({std::move(Key), std::move(Value)});
		return true;
	}
}

bool IsValidDateOffset(const std::string& Text)
{
	// +HH:MM:SS.mmm
	static constexpr const char* Shape = "+dd:dd:dd.ddd";
	// The fixed length keeps the index within Shape and the positions read by Field within Text.
	if (Text.size() != 13)
	{
		return false;
	}
	for (size_t Index = 0; Index < Text.size(); ++Index)
	{
		const bool bDigit = std::isdigit(static_cast<unsigned char>(Text[Index])) != 0;
		if (Shape[Index] == 'd' ? !bDigit : Text[Index] != Shape[Index])
		{
			return false;
		}
	}
	const auto Field = [&Text](size_t At) { return (Text[At] - '0') * 10 + (Text[At + 1] - '0'); };
	// In +01:02:03.004 the fields at 1, 4 and 7 are 1, 2 and 3. The largest offset accepted is
	// +23:59:59.999, since the milliseconds may be any three digits.
	return Field(1) <= 23 && Field(4) <= 59 && Field(7) <= 59;
}

bool ParseCollectorPayload(const std::string& Body, std::vector<FCollectorEvent>& OutEvents, std::string& OutReason)
{
	// The reader counts positions from the vector's size, so events left from an earlier call
	// would shift the numbers in its reasons.
	OutEvents.clear();
	FPayloadReader Reader(OutEvents);
	if (!FJson::sax_parse(Body, &Reader))
	{
		OutReason = Reader.GetReason().empty() ? std::string("the payload could not be read") : Reader.GetReason();
		// A payload is taken whole or not at all: events read before the failure are dropped.
		OutEvents.clear();
		return false;
	}
	return true;
}
