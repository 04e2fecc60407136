/*
 * Picks or makes the directory for session files, finds those files by name, and at the end
 * deletes the directory if it made it. Ageing and counting go through one listing, so they agree
 * on what a session file is.
 */
#include "StoreDirectory.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

namespace
{
	std::string TempRoot()
	{
		const char* TmpDir = std::getenv("TMPDIR");
		return TmpDir && TmpDir[0] == '/' ? std::string(TmpDir) : std::string("/tmp");
	}

	// The full path of every session property file directly in Dir.
	std::vector<FString> ListSessionFiles(const FString& Dir)
	{
		std::vector<FString> Files;
		IFileManager::Get().IterateDirectory(Dir, [&Files](const TCHAR* Path, bool bIsDirectory) {
			if (!bIsDirectory && FPaths::GetCleanFilename(FString(Path)).Contains(TEXT("_"), ESearchCase::CaseSensitive))
			{
				Files.push_back(FString(Path));
			}
			return true;
		});
		return Files;
	}
}

FStoreDirectory::FStoreDirectory(const std::string& Given)
{
	if (!Given.empty())
	{
		Path = Given;
		return;
	}
	std::string Template = TempRoot() + "/vq-demo-XXXXXX";
	// mkdtemp fills in the six X in place, hence the writable buffer. On failure Path stays empty
	// and IsValid returns false.
	if (mkdtemp(Template.data()))
	{
		Path = Template;
		bOwned = true;
	}
}

FStoreDirectory::~FStoreDirectory()
{
	if (bOwned)
	{
		// With an error_code, a failed removal is not thrown as a filesystem error out of the
		// destructor.
		std::error_code Ignored;
		std::filesystem::remove_all(Path, Ignored);
	}
}

bool FStoreDirectory::IsValid() const
{
	return !Path.empty() && IFileManager::Get().DirectoryExists(GetPathText());
}

int32 FStoreDirectory::AgeSessionFiles(FTimespan Age) const
{
	const FDateTime Past = FDateTime::UtcNow() - Age;
	int32 Aged = 0;
	for (const FString& File : ListSessionFiles(GetPathText()))
	{
		Aged += IFileManager::Get().SetTimeStamp(File, Past) ? 1 : 0;
	}
	return Aged;
}

int32 FStoreDirectory::CountSessionFiles() const
{
	return int32(ListSessionFiles(GetPathText()).size());
}
