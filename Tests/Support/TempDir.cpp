/*
 * Makes the directory with mkdtemp and leaves DirPath empty when that fails, which tells the
 * destructor that there is nothing to remove.
 */
#include "TempDir.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>

FTempDir::FTempDir()
{
	char Template[] = "/tmp/vq-test-XXXXXX";
	if (!mkdtemp(Template))
	{
		ADD_FAILURE() << "mkdtemp failed: " << std::strerror(errno);
		return;
	}
	DirPath = FString::FromUTF8(Template);
}

FTempDir::~FTempDir()
{
	if (DirPath.IsEmpty())
	{
		return;
	}
	std::error_code Error;
	const std::filesystem::path Root(DirPath.ToUTF8());
	std::filesystem::remove_all(Root, Error);
}
