// FGuid: a 128-bit identifier in four 32-bit words; the all-zero value means none. New GUIDs come
// from the operating system's randomness. Every text form that AppendString writes, Parse reads
// back (hex digits in either case).
//
// Threads: a value type; NewGuid may be called on any thread.
#pragma once

#include "HostString.h"

enum class EGuidFormats
{
	Digits = 0,                          // 32 upper-case hex digits
	DigitsLower = 1,                     // 32 lower-case hex digits
	DigitsWithHyphens = 2,               // XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX
	DigitsWithHyphensLower = 3,          // the same in lower case
	DigitsWithHyphensInBraces = 4,       // {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}
	DigitsWithHyphensInParentheses = 5,  // (XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX)
};

struct HOSTCORE_API FGuid
{
	uint32 A = 0;
	uint32 B = 0;
	uint32 C = 0;
	uint32 D = 0;

	// The all-zero GUID (none).
	constexpr FGuid() = default;
	constexpr FGuid(uint32 InA, uint32 InB, uint32 InC, uint32 InD) : A(InA), B(InB), C(InC), D(InD) {}

	// A new random GUID; never the all-zero one.
	static FGuid NewGuid();

	// True unless all four words are zero.
	bool IsValid() const { return (A | B | C | D) != 0; }
	void Invalidate() { A = B = C = D = 0; }

	// Reads any EGuidFormats text. Returns false, and sets Out to the all-zero GUID, for any
	// other text.
	static bool Parse(const FString& Text, FGuid& Out);

	// Appends the text of this GUID in Format to Out.
	void AppendString(FString& Out, EGuidFormats Format = EGuidFormats::Digits) const;
	FString ToString(EGuidFormats Format = EGuidFormats::Digits) const;

	friend bool operator==(const FGuid& X, const FGuid& Y) { return X.A == Y.A && X.B == Y.B && X.C == Y.C && X.D == Y.D; }
	friend bool operator<(const FGuid& X, const FGuid& Y)
	{
		return X.A != Y.A ? X.A < Y.A : X.B != Y.B ? X.B < Y.B : X.C != Y.C ? X.C < Y.C : X.D < Y.D;
	}
	friend uint32 GetTypeHash(const FGuid& Guid)
	{
		uint32 Hash = Guid.A;
		Hash = Hash * 0x9E3779B1u ^ Guid.B;
		Hash = Hash * 0x9E3779B1u ^ Guid.C;
		return Hash * 0x9E3779B1u ^ Guid.D;
	}
};

// Platform services of this (Unix) host.
struct HOSTCORE_API FUnixPlatformMisc
{
	// Fills Result with 128 random bits from the kernel (getrandom); never the all-zero GUID.
	// Blocks only until the kernel's pool is initialised (early boot). Failure to get
	// randomness at all is fatal.
	static void CreateGuid(FGuid& Result);

	// Fills Buffer with Size random bytes from the kernel; same blocking and failure as CreateGuid.
	static void GetRandomBytes(void* Buffer, size_t Size);
};

using FPlatformMisc = FUnixPlatformMisc;
