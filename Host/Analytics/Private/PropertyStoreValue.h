// Typed values to and from the bytes of a store slot, and a slot's value as an event attribute.
// Integers convert between their types when the value fits; nothing else converts, except a float
// read as a double.
//
// Threads: pure functions.
#pragma once

#include "AnalyticsEventAttribute.h"
#include "DateTime.h"
#include "PropertyStoreFormat.h"

#include <string>

namespace PropertyStoreValue
{
	using PropertyStoreFormat::EType;
	using PropertyStoreFormat::FSlotValue;

	// A value ready to be written: the type and its bytes.
	struct FEncoded
	{
		EType Type = EType::None;
		uint32 Length = 0;
		uint8 Inline[8] = {};
		std::string Text;

		const uint8* Data() const { return Type == EType::Text ? reinterpret_cast<const uint8*>(Text.data()) : Inline; }
	};

	FEncoded Encode(int32 Value);
	FEncoded Encode(uint32 Value);
	FEncoded Encode(int64 Value);
	FEncoded Encode(uint64 Value);
	FEncoded Encode(float Value);
	FEncoded Encode(double Value);
	FEncoded Encode(bool Value);
	FEncoded Encode(const FDateTime& Value);
	FEncoded Encode(const FString& Value);

	// True, with Out set, when the slot's value is of (or converts to) that type.
	bool Decode(const FSlotValue& Slot, int32& Out);
	bool Decode(const FSlotValue& Slot, uint32& Out);
	bool Decode(const FSlotValue& Slot, int64& Out);
	bool Decode(const FSlotValue& Slot, uint64& Out);
	bool Decode(const FSlotValue& Slot, float& Out);
	bool Decode(const FSlotValue& Slot, double& Out);
	bool Decode(const FSlotValue& Slot, bool& Out);
	bool Decode(const FSlotValue& Slot, FDateTime& Out);
	bool Decode(const FSlotValue& Slot, FString& Out);

	// Numbers and booleans as JsonFragment (decimal, "true"/"false"), text as String, a date-time
	// as String in ISO 8601. Key must be a valid attribute name.
	FAnalyticsEventAttribute ToAttribute(const FString& Key, const FSlotValue& Slot);
}
