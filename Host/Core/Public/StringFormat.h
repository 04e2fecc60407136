// Type-checked printf-style formatting for FString::Printf. Arguments are captured by value into
// tagged slots, so a specifier that does not match its argument can never read the wrong memory:
// numbers are converted between integer and floating forms, and a text specifier given a number
// (or a number specifier given text) writes the specifier itself, as does a missing argument.
//
// Supported: %s (const TCHAR*, FString, const ANSICHAR* as UTF-8), %c, %d %i %u %x %X %o (any
// integer), %f %F %e %E %g %G (any number), %p, %%, with flags -+ 0#, width, precision and the
// length modifiers h hh l ll z j t L (ignored: the slot carries the full value).
//
// Threads: pure functions.
#pragma once

#include "CoreTypes.h"
#include "HostCoreApi.h"
// HostString.h includes this header after FString is complete; included from here first, it
// completes FString before Printf below is defined.
#include "HostString.h"

#include <type_traits>

struct FFormatArg
{
	enum EKind : uint8
	{
		Signed,
		Unsigned,
		Floating,
		WideText,
		NarrowText,
		Pointer,
	};

	EKind Kind;
	// Size of the integer type given, so that %u %x %o show a negative value at its own width.
	uint8 Bytes = 8;
	union
	{
		int64 I;
		uint64 U;
		double D;
		const TCHAR* W;
		const ANSICHAR* N;
		const void* P;
	};

	FFormatArg(const TCHAR* Text) : Kind(WideText), W(Text) {}
	FFormatArg(TCHAR* Text) : Kind(WideText), W(Text) {}
	FFormatArg(const ANSICHAR* Text) : Kind(NarrowText), N(Text) {}
	FFormatArg(ANSICHAR* Text) : Kind(NarrowText), N(Text) {}
	HOSTCORE_API FFormatArg(const FString& Text);
	FFormatArg(bool Value) : Kind(Signed), I(Value ? 1 : 0) {}
	FFormatArg(char16_t C) : Kind(Unsigned), U(C) {}

	template <typename T, std::enable_if_t<std::is_integral_v<T> || std::is_enum_v<T>, int> = 0>
	FFormatArg(T Value)
	{
		using TBase = std::conditional_t<std::is_enum_v<T>, std::underlying_type<T>, std::type_identity<T>>;
		using TInt = typename TBase::type;
		Bytes = uint8(sizeof(TInt));
		if constexpr (std::is_signed_v<TInt>)
		{
			Kind = Signed;
			I = int64(Value);
		}
		else
		{
			Kind = Unsigned;
			U = uint64(Value);
		}
	}

	template <typename T, std::enable_if_t<std::is_floating_point_v<T>, int> = 0>
	FFormatArg(T Value) : Kind(Floating), D(double(Value)) {}

	template <typename T, std::enable_if_t<!std::is_same_v<std::remove_cv_t<T>, TCHAR> && !std::is_same_v<std::remove_cv_t<T>, ANSICHAR>, int> = 0>
	FFormatArg(T* Ptr) : Kind(Pointer), P(Ptr) {}
};

namespace HostFormat
{
	// Formats Format with Count captured arguments.
	HOSTCORE_API FString Format(const TCHAR* Format, const FFormatArg* Args, int32 Count);
}

template <typename... ArgTypes>
FString FString::Printf(const TCHAR* Format, const ArgTypes&... Args)
{
	if constexpr (sizeof...(ArgTypes) == 0)
	{
		return HostFormat::Format(Format, nullptr, 0);
	}
	else
	{
		const FFormatArg Slots[] = { FFormatArg(Args)... };
		return HostFormat::Format(Format, Slots, int32(sizeof...(ArgTypes)));
	}
}
