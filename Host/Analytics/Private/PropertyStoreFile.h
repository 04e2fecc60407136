// The file under a property store: made beside its final name and renamed into place, opened
// without following a symbolic link or blocking on a FIFO, mapped shared into memory, grown with
// its disk blocks reserved (so a full disk is an error, not a fault on a mapped page), and synced.
//
// Threads: not thread-safe; the store's lock serialises every call.
#pragma once

#include "HostString.h"

#include <string>

class FPropertyStoreFile
{
public:
	FPropertyStoreFile() = default;
	~FPropertyStoreFile() { Close(); }
	FPropertyStoreFile(const FPropertyStoreFile&) = delete;
	FPropertyStoreFile& operator=(const FPropertyStoreFile&) = delete;

	// Makes a file of Size bytes (mode 0600) whose first bytes come from Initialise, then renames
	// it over Pathname; false, with nothing left behind, when any step fails.
	bool CreateReplacing(const FString& Pathname, uint32 Size, void (*Initialise)(uint8* Base));
	// Opens an existing regular file of MinSize to MaxSize bytes, for writing when allowed, else
	// for reading only, and maps it.
	bool OpenExisting(const FString& Pathname, uint32 MinSize, uint32 MaxSize);
	void Close();

	// Extends the file to NewSize bytes and maps the new size; false (old size kept) on failure,
	// also when NewSize passes the process's RLIMIT_FSIZE (checked first, so no SIGXFSZ is raised).
	bool Grow(uint32 NewSize);
	// Maps the file's current size after another writer changed it; false when that size is
	// outside MinSize..MaxSize (the old mapping is kept).
	bool Remap(uint32 MinSize, uint32 MaxSize);
	// Writes the mapped pages and the file's directory entry to the disk; bAsync only starts it.
	bool Sync(bool bAsync);

	bool IsOpen() const { return Map != nullptr; }
	bool IsReadOnly() const { return bReadOnly; }
	uint8* Data() const { return Map; }
	uint32 Size() const { return MappedBytes; }
	const FString& GetPathname() const { return Pathname; }

private:
	bool MapFile(uint32 Size);

	int Descriptor = -1;
	uint8* Map = nullptr;
	uint32 MappedBytes = 0;
	bool bReadOnly = false;
	bool bDirectoryDirty = false;
	FString Pathname;
	std::string DirectoryPath;
};
