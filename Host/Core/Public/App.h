// Facts about the running application and the host engine: the build version and product
// identifier (settings with defaults that a host program may replace at start-up) and the
// engine's version.
//
// Threads: every operation may be called on any thread; the settings are guarded by a lock.
#pragma once

#include "HostString.h"

struct HOSTCORE_API FApp
{
	// The application's build version; "1.0.0-dev" until SetBuildVersion.
	static FString GetBuildVersion();
	static void SetBuildVersion(const FString& Version);

	// The product identifier that names per-user data directories; "AnalyticsVQ" until
	// SetProductIdentifier.
	static FString GetQuorvelProductIdentifier();
	static void SetProductIdentifier(const FString& Identifier);
};

enum class EVersionComponent : uint8
{
	Major = 0,
	Minor,
	Patch,
	Changelist = 3,
	Branch,
};

class HOSTCORE_API FEngineVersion
{
public:
	FEngineVersion(uint16 InMajor, uint16 InMinor, uint16 InPatch, uint32 InChangelist, const FString& InBranch);

	// The version of the host engine this library is (5.1.0, changelist 0).
	static const FEngineVersion& Current();

	// The version text up to and including LastComponent: "5", "5.1", "5.1.0", "5.1.0-0",
	// "5.1.0-0+<branch>" (the branch part only when the branch is not empty).
	FString ToString(EVersionComponent LastComponent = EVersionComponent::Branch) const;

	uint16 GetMajor() const { return Major; }
	uint16 GetMinor() const { return Minor; }
	uint16 GetPatch() const { return Patch; }
	uint32 GetChangelist() const { return Changelist; }
	const FString& GetBranch() const { return Branch; }

private:
	uint16 Major;
	uint16 Minor;
	uint16 Patch;
	uint32 Changelist;
	FString Branch;
};
