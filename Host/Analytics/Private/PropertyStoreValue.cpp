/*
 * Turns typed values into the bytes of a slot and back, and a slot into an event attribute. Encode
 * overloads fill an FEncoded, scalars in its inline buffer and text in its string, and the index
 * writes those bytes out. Decode overloads go by the type stored in the slot, and leave Out
 * untouched when they return false. The scalar readers do not look at the slot's length, so the
 * type must be checked before the bytes are read.
 */
#include "PropertyStoreValue.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace PropertyStoreValue
{
	namespace
	{
		template <typename T>
		FEncoded EncodeScalar(EType Type, T Value)
		{
			// Inline holds 8 bytes, so a wider type must fail to compile rather than be copied
			// past its end.
			static_assert(sizeof(T) <= 8);
			FEncoded Result;
			Result.Type = Type;
			Result.Length = uint32(sizeof(T));
			std::memcpy(Result.Inline, &Value, sizeof(T));
			return Result;
		}

		template <typename T>
		T ReadScalar(const FSlotValue& Slot)
		{
			T Value;
			// Copying the bytes avoids reading through a cast pointer, so Slot.Data need not be
			// aligned for T.
			std::memcpy(&Value, Slot.Data, sizeof(T));
			return Value;
		}

		// Any stored integer into T, when its value fits.
		template <typename T>
		bool DecodeInteger(const FSlotValue& Slot, T& Out)
		{
			auto Fit = [&Out](auto Value) {
				// The comparison is by mathematical value, not by bits: a stored Int32 of -1 is
				// refused for uint32, while an Int64 of 4294967295 fits uint32 but not int32.
				if (!std::in_range<T>(Value))
				{
					return false;
				}
				Out = T(Value);
				return true;
			};
			switch (Slot.Type)
			{
			case EType::Int32: return Fit(ReadScalar<int32>(Slot));
			case EType::UInt32: return Fit(ReadScalar<uint32>(Slot));
			case EType::Int64: return Fit(ReadScalar<int64>(Slot));
			case EType::UInt64: return Fit(ReadScalar<uint64>(Slot));
			default: return false;
			}
		}

		// Stored ticks outside the calendar (a damaged or foreign file) are held to its ends.
		FDateTime ReadDateTime(const FSlotValue& Slot)
		{
			const int64 Ticks = ReadScalar<int64>(Slot);
			return Ticks < FDateTime::MinValue().GetTicks() ? FDateTime::MinValue()
				: Ticks > FDateTime::MaxValue().GetTicks() ? FDateTime::MaxValue() : FDateTime(Ticks);
		}
	}

	FEncoded Encode(int32 Value) { return EncodeScalar(EType::Int32, Value); }
	FEncoded Encode(uint32 Value) { return EncodeScalar(EType::UInt32, Value); }
	FEncoded Encode(int64 Value) { return EncodeScalar(EType::Int64, Value); }
	FEncoded Encode(uint64 Value) { return EncodeScalar(EType::UInt64, Value); }
	FEncoded Encode(float Value) { return EncodeScalar(EType::Float, Value); }
	FEncoded Encode(double Value) { return EncodeScalar(EType::Double, Value); }
	// Stored as one byte holding 0 or 1, so the format does not depend on the size of bool.
	FEncoded Encode(bool Value) { return EncodeScalar(EType::Bool, uint8(Value ? 1 : 0)); }
	FEncoded Encode(const FDateTime& Value) { return EncodeScalar(EType::DateTime, Value.GetTicks()); }

	FEncoded Encode(const FString& Value)
	{
		FEncoded Result;
		Result.Type = EType::Text;
		// Most texts are ASCII, which is its own UTF-8.
		const std::u16string_view Units = Value.View();
		// An empty text passes this test too and is stored with length 0, which is still a value.
		if (std::all_of(Units.begin(), Units.end(), [](TCHAR C) { return C < 0x80; }))
		{
			Result.Text.assign(Units.begin(), Units.end());
		}
		else
		{
			Result.Text = Value.ToUTF8();
		}
		// Capping at one past the limit makes the index answer TooLarge. A plain cast could wrap:
		// 4 GiB plus 5 bytes would become a length of 5.
		Result.Length = Result.Text.size() > PropertyStoreFormat::MaxValueBytes ? PropertyStoreFormat::MaxValueBytes + 1 : uint32(Result.Text.size());
		return Result;
	}

	bool Decode(const FSlotValue& Slot, int32& Out) { return DecodeInteger(Slot, Out); }
	bool Decode(const FSlotValue& Slot, uint32& Out) { return DecodeInteger(Slot, Out); }
	bool Decode(const FSlotValue& Slot, int64& Out) { return DecodeInteger(Slot, Out); }
	bool Decode(const FSlotValue& Slot, uint64& Out) { return DecodeInteger(Slot, Out); }

	bool Decode(const FSlotValue& Slot, float& Out)
	{
		// A stored Double is refused rather than narrowed, since a float may not hold it exactly.
		if (Slot.Type != EType::Float)
		{
			return false;
		}
		Out = ReadScalar<float>(Slot);
		return true;
	}

	bool Decode(const FSlotValue& Slot, double& Out)
	{
		if (Slot.Type != EType::Float && Slot.Type != EType::Double)
		{
			return false;
		}
		// Widening is exact but keeps the float's rounding: a stored 0.1f reads as about
		// 0.10000000149.
		Out = Slot.Type == EType::Float ? double(ReadScalar<float>(Slot)) : ReadScalar<double>(Slot);
		return true;
	}

	bool Decode(const FSlotValue& Slot, bool& Out)
	{
		if (Slot.Type != EType::Bool)
		{
			return false;
		}
		Out = Slot.Data[0] != 0;
		return true;
	}

	bool Decode(const FSlotValue& Slot, FDateTime& Out)
	{
		if (Slot.Type != EType::DateTime)
		{
			return false;
		}
		Out = ReadDateTime(Slot);
		return true;
	}

	bool Decode(const FSlotValue& Slot, FString& Out)
	{
		if (Slot.Type != EType::Text)
		{
			return false;
		}
		Out = FString::FromUTF8(reinterpret_cast<const ANSICHAR*>(Slot.Data), int32(Slot.Length));
		return true;
	}

	FAnalyticsEventAttribute ToAttribute(const FString& Key, const FSlotValue& Slot)
	{
		switch (Slot.Type)
		{
		case EType::Int32: return FAnalyticsEventAttribute(Key, ReadScalar<int32>(Slot));
		case EType::UInt32: return FAnalyticsEventAttribute(Key, ReadScalar<uint32>(Slot));
		case EType::Int64: return FAnalyticsEventAttribute(Key, ReadScalar<int64>(Slot));
		case EType::UInt64: return FAnalyticsEventAttribute(Key, ReadScalar<uint64>(Slot));
		case EType::Float: return FAnalyticsEventAttribute(Key, ReadScalar<float>(Slot));
		case EType::Double: return FAnalyticsEventAttribute(Key, ReadScalar<double>(Slot));
		// The comparison yields a bool and so picks the bool constructor; the bare byte would
		// promote to int32 and be written as 1 instead of true.
		case EType::Bool: return FAnalyticsEventAttribute(Key, Slot.Data[0] != 0);
		case EType::DateTime: return FAnalyticsEventAttribute(Key, ReadDateTime(Slot).ToIso8601());
		// Text lands here. For a type that is not text Decode leaves Text empty, and the attribute
		// carries an empty string.
		default:
		{
			FString Text;
			Decode(Slot, Text);
			return FAnalyticsEventAttribute(Key, Text);
		}
		}
	}
}
