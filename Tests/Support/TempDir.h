// FTempDir: a fresh, uniquely named directory under /tmp for one test, removed with everything in
// it when the object goes.
//
// Threads: the paths may be read on any thread; the directory is removed on destruction only.
#pragma once

#include "HostCore.h"

#include <string>

class FTempDir
{
public:
	// Makes /tmp/vq-test-XXXXXX (mode 0700); fails the current test when that is impossible.
	FTempDir();
	// Removes the directory recursively; errors are ignored.
	~FTempDir();
	FTempDir(const FTempDir&) = delete;
	FTempDir& operator=(const FTempDir&) = delete;

	// The directory, without a trailing '/'.
	const FString& Path() const { return DirPath; }
	// Path() joined with Name (which may hold further components).
	FString File(const FString& Name) const { return FPaths::Combine(DirPath, Name); }
	// The same as UTF-8 text for system calls.
	std::string Native(const FString& Name = FString()) const { return (Name.IsEmpty() ? DirPath : File(Name)).ToUTF8(); }

private:
	FString DirPath;
};
