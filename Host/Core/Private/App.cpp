/*
 * Holds the process-wide build version and product identifier, and formats the engine version.
 * Both texts live in one shared settings object created on first use; getters return a copy and
 * setters replace the text, each under that object's lock, so a reader never gets a half-written
 * text. The engine version is separate: a constant built once, which needs no lock.
 */
#include "App.h"

#include "HostMutex.h"

namespace
{
	struct FAppSettings
	{
		FMutex Lock;
		FString BuildVersion GUARDED_BY(Lock) = TEXT("1.0.0-dev");
		FString ProductIdentifier GUARDED_BY(Lock) = TEXT("AnalyticsVQ");
	};

	FAppSettings& Settings()
	{
		// Never destroyed: static destructors of other libraries may still ask.
		static FAppSettings* Instance = new FAppSettings;
		return *Instance;
	}

}

FString FApp::GetBuildVersion()
{
	FAppSettings& S = Settings();
	const FScopeLock Guard(S.Lock);
	return S.BuildVersion;
}

void FApp::SetBuildVersion(const FString& Version)
{
	FAppSettings& S = Settings();
	const FScopeLock Guard(S.Lock);
	S.BuildVersion = Version;
}

FString FApp::GetQuorvelProductIdentifier()
{
	FAppSettings& S = Settings();
	const FScopeLock Guard(S.Lock);
	return S.ProductIdentifier;
}

void FApp::SetProductIdentifier(const FString& Identifier)
{
	FAppSettings& S = Settings();
	const FScopeLock Guard(S.Lock);
	S.ProductIdentifier = Identifier;
}

FEngineVersion::FEngineVersion(uint16 InMajor, uint16 InMinor, uint16 InPatch, uint32 InChangelist, const FString& InBranch)
	: Major(InMajor), Minor(InMinor), Patch(InPatch), Changelist(InChangelist), Branch(InBranch)
{
}

const FEngineVersion& FEngineVersion::Current()
{
	static const FEngineVersion* Version = new FEngineVersion(5, 1, 0, 0, TEXT("AnalyticsVQ"));
	return *Version;
}

// Each part is added when LastComponent is at or past it, so EVersionComponent must keep its
// values in the order used here. For Current(), Patch gives "5.1.0" and Branch gives
// "5.1.0-0+AnalyticsVQ".
FString FEngineVersion::ToString(EVersionComponent LastComponent) const
{
	FString Result = FString::Printf(TEXT("%u"), Major);
	if (LastComponent >= EVersionComponent::Minor)
	{
		Result += FString::Printf(TEXT(".%u"), Minor);
	}
	if (LastComponent >= EVersionComponent::Patch)
	{
		Result += FString::Printf(TEXT(".%u"), Patch);
	}
	if (LastComponent >= EVersionComponent::Changelist)
	{
		Result += FString::Printf(TEXT("-%u"), Changelist);
	}
	if (LastComponent >= EVersionComponent::Branch && !Branch.IsEmpty())
	{
		Result += TEXT("+") + Branch;
	}
	return Result;
}
