// The User-Agent builder and the process's default one.
#include "PlatformHttp.h"

#include "App.h"

#include <sys/utsname.h>

#include "HostMutex.h"

namespace
{
	// Space and slash are not token characters, so a cleaned name cannot contain the separators
	// that AppendProduct writes. Letters outside ASCII fail as well.
	bool IsTokenChar(TCHAR C)
	{
		if ((C >= u'a' && C <= u'z') || (C >= u'A' && C <= u'Z') || (C >= u'0' && C <= u'9'))
		{
			return true;
		}
		return C != 0 && std::u16string_view(u"!#$%&'*+-.^_`|~").find(C) != std::u16string_view::npos;
	}

	// Keeps only what an HTTP product token may hold.
	FString SanitizeToken(const FString& Text)
	{
		FString Result;
		for (TCHAR C : Text.View())
		{
			// Other characters are dropped, not replaced: "My Game/2" becomes "MyGame2", and a
			// text without any token character becomes empty.
			if (IsTokenChar(C))
			{
				Result.AppendChar(C);
			}
		}
		return Result;
	}

	// Keeps printable ASCII other than the characters that end or split a comment.
	FString SanitizeComment(const FString& Text)
	{
		FString Result;
		for (TCHAR C : Text.View())
		{
			// The lower bound also shuts out CR and LF, which would end the header line.
			if (C >= 0x20 && C < 0x7F && C != u'(' && C != u')' && C != u'\\' && C != u';')
			{
				Result.AppendChar(C);
			}
		}
		// Trimming comes after the filter, because dropping a bracket can expose a space: "( x )"
		// is first " x " and then "x".
		return Result.TrimStartAndEnd();
	}

	// Appends "Name/Version", with a space before it when Out already holds text. "Game" with "1.0
	// beta" gives "Game/1.0beta". A name that is empty after cleaning appends nothing, even when
	// there is a version.
	void AppendProduct(FString& Out, const FString& Name, const FString& Version)
	{
		const FString CleanName = SanitizeToken(Name);
		const FString CleanVersion = SanitizeToken(Version);
		if (CleanName.IsEmpty())
		{
			return;
		}
		if (!Out.IsEmpty())
		{
			Out += TEXT(" ");
		}
		Out += CleanName;
		if (!CleanVersion.IsEmpty())
		{
			Out += TEXT("/") + CleanVersion;
		}
	}

	void AppendComments(FString& Out, const TArray<FString>& Comments, const TSet<FString>& Allowed)
	{
		FString Joined;
		for (const FString& Comment : Comments)
		{
			const FString Clean = SanitizeComment(Comment);
			// The allowed set is matched against the comment as it was added, not against its
			// cleaned form.
			if (Clean.IsEmpty() || !Allowed.Contains(Comment))
			{
				continue;
			}
			Joined += Joined.IsEmpty() ? Clean : TEXT("; ") + Clean;
		}
		// When no comment is left, nothing is written, not even empty brackets. "a" and "b" give "
		// (a; b)".
		if (!Joined.IsEmpty())
		{
			Out += TEXT(" (") + Joined + TEXT(")");
		}
	}

	// Version 0 means that the builder has not been set up yet. Project holds the name and the
	// version seen by the last Refresh that found a change.
	struct FDefaultAgent
	{
		FMutex Lock;
		FDefaultUserAgentBuilder Builder GUARDED_BY(Lock);
		FString Project[2] GUARDED_BY(Lock);
		int32 Version GUARDED_BY(Lock) = 0;
	};

	// The default agent, brought up to date with the application's identity; the version grows
	// whenever that identity has changed since the last look.
	void Refresh(FDefaultAgent& Agent) REQUIRES(Agent.Lock)
	{
		const FString Name = FApp::GetQuorvelProductIdentifier();
		const FString Version = FApp::GetBuildVersion();
		if (Agent.Version > 0 && Agent.Project[0].Equals(Name, ESearchCase::CaseSensitive)
			&& Agent.Project[1].Equals(Version, ESearchCase::CaseSensitive))
		{
			return;
		}
		// The platform cannot change while the process runs, so it is read once. The zeroed struct
		// leaves empty strings if uname fails, and the platform product is then left out.
		if (Agent.Version == 0)
		{
			utsname System{};
			uname(&System);
			Agent.Builder.SetPlatform(FString::FromUTF8(System.sysname), FString::FromUTF8(System.release));
			Agent.Builder.AddPlatformComment(FString::FromUTF8(System.machine));
		}
		Agent.Project[0] = Name;
		Agent.Project[1] = Version;
		Agent.Builder.SetProjectName(Name);
		Agent.Builder.SetProjectVersion(Version);
		++Agent.Version;
	}

	FDefaultAgent& DefaultAgent()
	{
		// Created on first use, which the language makes thread-safe, and never deleted, so it can
		// still be used during exit.
		static FDefaultAgent* Instance = new FDefaultAgent();
		return *Instance;
	}
}

FDefaultUserAgentBuilder::FDefaultUserAgentBuilder() = default;

void FDefaultUserAgentBuilder::SetProjectName(const FString& Name)
{
	ProjectName = Name;
}

void FDefaultUserAgentBuilder::SetProjectVersion(const FString& Version)
{
	ProjectVersion = Version;
}

void FDefaultUserAgentBuilder::SetPlatform(const FString& Name, const FString& Version)
{
	PlatformName = Name;
	PlatformVersion = Version;
}

void FDefaultUserAgentBuilder::AddProjectComment(const FString& Comment)
{
	ProjectComments.AddUnique(Comment);
}

void FDefaultUserAgentBuilder::AddPlatformComment(const FString& Comment)
{
	PlatformComments.AddUnique(Comment);
}

FString FDefaultUserAgentBuilder::BuildUserAgentString(const TSet<FString>& AllowedProjectComments, const TSet<FString>& AllowedPlatformComments) const
{
	FString Agent;
	AppendProduct(Agent, ProjectName, ProjectVersion);
	// A comment belongs to the product before it, so without a project product its comments are
	// dropped too.
	if (!Agent.IsEmpty())
	{
		AppendComments(Agent, ProjectComments, AllowedProjectComments);
	}
	const int32 BeforePlatform = Agent.Len();
	AppendProduct(Agent, PlatformName, PlatformVersion);
	// The length grows only if a platform product was written. Without this check the platform's
	// comments would follow the project's product.
	if (Agent.Len() > BeforePlatform)
	{
		AppendComments(Agent, PlatformComments, AllowedPlatformComments);
	}
	return Agent;
}

FDefaultUserAgentBuilder FGenericPlatformHttp::GetDefaultUserAgentBuilder()
{
	FDefaultAgent& Default = DefaultAgent();
	const FScopeLock Guard(Default.Lock);
	Refresh(Default);
	// The caller gets its own copy, stamped with the version it was built from, and can change it
	// without touching the default.
	FDefaultUserAgentBuilder Copy = Default.Builder;
	Copy.AgentVersion = Default.Version;
	return Copy;
}

int32 FGenericPlatformHttp::GetDefaultUserAgentVersion()
{
	FDefaultAgent& Default = DefaultAgent();
	const FScopeLock Guard(Default.Lock);
	// Asking for the version can itself raise it, when the application's identity has changed
	// since the last look.
	Refresh(Default);
	return Default.Version;
}

void FGenericPlatformHttp::AddDefaultUserAgentProjectComment(const FString& Comment)
{
	FDefaultAgent& Default = DefaultAgent();
	const FScopeLock Guard(Default.Lock);
	// Refresh must come before the increment below: on first use that increment would take the
	// version off 0, and a later Refresh would then skip the platform setup.
	Refresh(Default);
	Default.Builder.AddProjectComment(Comment);
	// The version grows even when the comment was already there and AddUnique left the list as it
	// was.
	++Default.Version;
}

void FGenericPlatformHttp::AddDefaultUserAgentPlatformComment(const FString& Comment)
{
	FDefaultAgent& Default = DefaultAgent();
	const FScopeLock Guard(Default.Lock);
	Refresh(Default);
	Default.Builder.AddPlatformComment(Comment);
	++Default.Version;
}
