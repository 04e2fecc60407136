// FName: an interned, case-insensitive name. Equal names (ignoring case) share one entry, so
// comparing and hashing names is a pointer operation; ToString gives the case of the first use.
//
// Threads: names may be made and compared on any thread (the table has its own lock; entries live
// until the process ends).
#pragma once

#include "HostString.h"

class HOSTCORE_API FName
{
public:
	// The empty name (none).
	FName() = default;
	FName(const TCHAR* Text);
	explicit FName(const FString& Text);

	FString ToString() const;
	bool IsNone() const { return Entry == nullptr; }
	friend bool operator==(const FName& A, const FName& B) { return A.Entry == B.Entry; }
	friend uint32 GetTypeHash(const FName& Name) { return uint32(reinterpret_cast<uintptr_t>(Name.Entry) >> 4); }

private:
	const FString* Entry = nullptr;
};
