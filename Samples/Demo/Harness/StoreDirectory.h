// The directory of the demo's session property files. The summary manager would otherwise use the
// user's settings directory; the demo keeps its files, and the orphan groups it makes on purpose,
// out of there: by default in a private directory made for the run (mode 0700 under $TMPDIR or
// /tmp) and removed with everything in it at the end. A directory given with --store-dir is used
// as it is and kept.
//
// Threads: an object belongs to the thread that made it.
#pragma once

#include "HostCore.h"

#include <string>

class FStoreDirectory
{
public:
	// Uses Given when not empty, else makes a private directory. Check IsValid().
	explicit FStoreDirectory(const std::string& Given);
	// Removes the private directory recursively; a given one stays.
	~FStoreDirectory();
	FStoreDirectory(const FStoreDirectory&) = delete;
	FStoreDirectory& operator=(const FStoreDirectory&) = delete;

	// True when the directory exists.
	bool IsValid() const;
	const std::string& GetPath() const { return Path; }
	FString GetPathText() const { return FString::FromUTF8(Path.c_str()); }

	// Session property files are the names with an underscore, as "<group>_<principal pid>_<pid>_
	// <index>_<process name>"; the file that names the owner of orphan groups has none.

	// Moves the modification time of every session property file Age into the past (against the
	// host's clock); returns how many files were moved.
	int32 AgeSessionFiles(FTimespan Age) const;
	// How many session property files the directory holds.
	int32 CountSessionFiles() const;

private:
	std::string Path;
	bool bOwned = false;
};
