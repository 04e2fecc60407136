// Fuzz target: the payload writer of the event cache. The input is a script of cache operations
// (add an event, set default attributes, queue a payload, flush one) over UTF-16 names and values
// of any units. Every flushed payload is parsed by nlohmann::json and must hold exactly the events
// added, in order, each as {"EventName", "DateOffset", default attributes, attributes}, every text
// equal to its input up to the first NUL with unpaired surrogates replaced by U+FFFD.
#include "AnalyticsProviderVQEventCache.h"
#include "FuzzSupport.h"

#include <deque>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

namespace
{
	using FTextPairs = std::vector<std::pair<std::string, std::string>>;

	// Collects {"Events":[{...},...]} as the key/value texts of each event object, in order, and
	// fails on any other shape (every value written here is a string).
	struct FPayloadReader : nlohmann::json_sax<nlohmann::json>
	{
		std::vector<FTextPairs> Events;
		int32 Depth = 0;
		bool bInArray = false;
		std::string Key;

		bool Unexpected(const char* What) { FuzzSupport::Fail("payload holds an unexpected %s at depth %d", What, Depth); }
		bool null() override { return Unexpected("null"); }
		bool boolean(bool) override { return Unexpected("boolean"); }
		bool number_integer(number_integer_t) override { return Unexpected("number"); }
		bool number_unsigned(number_unsigned_t) override { return Unexpected("number"); }
		bool number_float(number_float_t, const string_t&) override { return Unexpected("number"); }
		bool binary(binary_t&) override { return Unexpected("binary"); }
		bool string(string_t& Value) override
		{
			FUZZ_CHECK(Depth == 2, "a string outside an event");
			Events.back().emplace_back(std::move(Key), Value);
			return true;
		}
		bool start_object(std::size_t) override
		{
			FUZZ_CHECK(Depth == 0 || (Depth == 1 && bInArray), "an object at depth %d", Depth);
			if (Depth++ == 1)
			{
				Events.emplace_back();
			}
			return true;
		}
		bool key(string_t& Value) override
		{
			FUZZ_CHECK(Depth == 2 || (Depth == 1 && Value == "Events" && !bInArray), "key '%s' at depth %d", Value.c_str(), Depth);
			Key = Value;
			return true;
		}
		bool end_object() override
		{
			--Depth;
			return true;
		}
		bool start_array(std::size_t) override
		{
			FUZZ_CHECK(Depth == 1 && !bInArray, "an array at depth %d", Depth);
			bInArray = true;
			return true;
		}
		bool end_array() override { return true; }
		bool parse_error(std::size_t Position, const std::string& Token, const nlohmann::detail::exception& Error) override
		{
			FuzzSupport::Fail("payload is not JSON at byte %zu near '%s': %s", Position, Token.c_str(), Error.what());
		}
	};

	struct FScript
	{
		FAnalyticsProviderVQEventCache Cache;
		TArray<FAnalyticsEventAttribute> Defaults;
		// The events added and not yet seen in a flushed payload: name and attribute texts.
		std::deque<std::pair<std::string, FTextPairs>> Pending;

		FScript(int32 MaximumPayloadSize, int32 PreallocatedSize) : Cache(MaximumPayloadSize, PreallocatedSize) {}

		TArray<FAnalyticsEventAttribute> ReadAttributes(FFuzzReader& Reader)
		{
			TArray<FAnalyticsEventAttribute> Attributes;
			for (int32 Count = Reader.Byte() % 8; Count > 0; --Count)
			{
				FString Name(Reader.Text16());
				FString Value(Reader.Text16());
				if (FAnalyticsEventAttribute::IsValidAttributeName(Name))
				{
					Attributes.Add(FAnalyticsEventAttribute(Name, Value));
				}
			}
			return Attributes;
		}

		static void AppendTexts(const TArray<FAnalyticsEventAttribute>& Attributes, FTextPairs& Out)
		{
			for (const FAnalyticsEventAttribute& Attribute : Attributes)
			{
				Out.emplace_back(FuzzSupport::ExpectedJsonText(Attribute.GetName().View()), FuzzSupport::ExpectedJsonText(Attribute.GetValue().View()));
			}
		}

		void AddEvent(FFuzzReader& Reader)
		{
			FString Name(Reader.Text16());
			const TArray<FAnalyticsEventAttribute> Attributes = ReadAttributes(Reader);
			FTextPairs Expected;
			AppendTexts(Defaults, Expected);
			AppendTexts(Attributes, Expected);
			Pending.emplace_back(FuzzSupport::ExpectedJsonText(Name.View()), std::move(Expected));
			Cache.AddToCache(std::move(Name), Attributes);
		}

		// Takes one payload and matches its events against the oldest pending ones.
		bool FlushOne()
		{
			const TArray<uint8> Payload = Cache.FlushCacheUTF8();
			if (Payload.IsEmpty())
			{
				FUZZ_CHECK(Pending.empty(), "no payload while %zu events are pending", Pending.size());
				return false;
			}
			FPayloadReader Parsed;
			nlohmann::json::sax_parse(Payload.GetData(), Payload.GetData() + Payload.Num(), &Parsed);
			FUZZ_CHECK(!Parsed.Events.empty(), "a payload without events");
			for (const FTextPairs& Event : Parsed.Events)
			{
				FUZZ_CHECK(!Pending.empty(), "a payload holds more events than were added");
				const auto& [Name, Attributes] = Pending.front();
				FUZZ_CHECK(Event.size() == Attributes.size() + 2, "an event with %zu keys, %zu expected", Event.size(), Attributes.size() + 2);
				FUZZ_CHECK(Event[0].first == "EventName" && Event[0].second == Name, "event name '%s', '%s' expected", Event[0].second.c_str(), Name.c_str());
				FUZZ_CHECK(Event[1].first == "DateOffset" && FuzzSupport::IsAgeText(Event[1].second), "date offset '%s'", Event[1].second.c_str());
				for (size_t Index = 0; Index < Attributes.size(); ++Index)
				{
					FUZZ_CHECK(Event[Index + 2] == Attributes[Index], "attribute %zu reads '%s':'%s'", Index, Event[Index + 2].first.c_str(), Event[Index + 2].second.c_str());
				}
				Pending.pop_front();
			}
			return true;
		}

		void Run(FFuzzReader& Reader)
		{
			while (!Reader.AtEnd())
			{
				switch (Reader.Byte() % 4)
				{
				case 0: AddEvent(Reader); break;
				case 1:
					Defaults = ReadAttributes(Reader);
					Cache.SetDefaultAttributes(Defaults);
					break;
				case 2: Cache.QueueFlush(); break;
				case 3: FlushOne(); break;
				}
			}
			while (FlushOne())
			{
			}
			FUZZ_CHECK(!Cache.CanFlush(), "the cache still has something to flush");
		}
	};
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
	FuzzSupport::Initialize();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8* Data, size_t Size)
{
	FFuzzReader Reader(Data, Size);
	// Maximum sizes from 0 bytes (every event in a payload of its own) to 64 KiB; the hint is
	// none, the maximum, or a few bytes.
	const int32 MaximumPayloadSize = Reader.Uint16();
	const uint8 Hint = Reader.Byte();
	FScript Script(MaximumPayloadSize, Hint % 3 == 0 ? 0 : Hint % 3 == 1 ? -1 : Hint);
	Script.Run(Reader);
	return 0;
}
