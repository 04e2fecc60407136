/*
 * Makes a uniquely named directory for a run, derives the spool and database paths from it, and
 * deletes it when the object goes. An empty path stands for "no directory" throughout: the getters
 * then return empty strings and the count is 0.
 */
#include "RunDirectory.h"

#include "GameSession.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace
{
	std::string TempRoot()
	{
		const char* TmpDir = std::getenv("TMPDIR");
		// A relative or unset TMPDIR falls back to /tmp, so the path means the same in a child
		// process whatever its working directory.
		return TmpDir && TmpDir[0] == '/' ? std::string(TmpDir) : std::string("/tmp");
	}
}

FRunDirectory::FRunDirectory(bool bInPrivate)
	: bPrivate(bInPrivate)
{
	if (!bPrivate)
	{
		return;
	}
	std::string Template = TempRoot() + "/vq-demo-run-XXXXXX";
	// mkdtemp writes the unique name over the X's in place, so Template needs a writable buffer;
	// Path stays empty on failure, which IsValid() reports.
	if (mkdtemp(Template.data()))
	{
		Path = Template;
	}
}

FRunDirectory::~FRunDirectory()
{
	if (!Path.empty())
	{
		std::error_code Ignored;
		// The error_code overload reports a failure without throwing out of the destructor.
		std::filesystem::remove_all(Path, Ignored);
	}
}

std::string FRunDirectory::GetSpoolRoot() const
{
	return Path.empty() ? std::string() : Path + "/spool";
}

std::string FRunDirectory::GetCollectorDatabase() const
{
	return Path.empty() ? std::string() : Path + "/collector.db";
}

int32 FRunDirectory::CountWaitingPayloads() const
{
	if (Path.empty())
	{
		return 0;
	}
	// The module names the application's subdirectory after the ID, which here needs no escape.
	const std::filesystem::path AppDir = std::filesystem::path(GetSpoolRoot()) / FString(DemoAppId).ToUTF8();
	int32 Count = 0;
	std::error_code Error;
	// A directory that does not exist sets Error and gives 0; an error midway ends the loop with
	// the count so far.
	for (std::filesystem::directory_iterator It(AppDir, Error), End; !Error && It != End; It.increment(Error))
	{
		Count += It->path().extension() == ".vqspool" ? 1 : 0;
	}
	return Count;
}

void UseSpoolRoot(const std::string& SpoolRoot)
{
	if (!SpoolRoot.empty())
	{
		GConfig->SetString(TEXT("AnalyticsVQ.Delivery"), TEXT("SpoolDirectory"), *FString::FromUTF8(SpoolRoot.c_str()), GEngineIni);
	}
}
