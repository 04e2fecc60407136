#include "App.h"

#include <mutex>

namespace
{
	struct FAppSettings
	{
		std::mutex Lock;
		FString BuildVersion = TEXT("1.0.0-dev");
		FString ProductIdentifier = TEXT("AnalyticsVQ");
	};

	FAppSettings& Settings()
	{
		// Never destroyed: static destructors of other libraries may still ask.
		static FAppSettings* Instance = new FAppSettings;
		return *Instance;
	}

	FString Read(const FString& Setting)
	{
		std::lock_guard Guard(Settings().Lock);
		return Setting;
	}

	void Write(FString& Setting, const FString& Value)
	{
		std::lock_guard Guard(Settings().Lock);
		Setting = Value;
	}
}

FString FApp::GetBuildVersion()
{
	return Read(Settings().BuildVersion);
}

void FApp::SetBuildVersion(const FString& Version)
{
	Write(Settings().BuildVersion, Version);
}

FString FApp::GetQuorvelProductIdentifier()
{
	return Read(Settings().ProductIdentifier);
}

void FApp::SetProductIdentifier(const FString& Identifier)
{
	Write(Settings().ProductIdentifier, Identifier);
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
