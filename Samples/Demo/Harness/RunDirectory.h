// The private directory of one demo run that starts its own collector: made 0700 under $TMPDIR
// (or /tmp) and removed with everything in it at the end. It holds the run's delivery spool, so
// that two demo runs at the same time never meet and no run resends payloads an earlier run left,
// and the database of the collector the run starts (unless --db names one to keep). The spool is named to the module
// as [AnalyticsVQ.Delivery] SpoolDirectory of this process's engine configuration, and passed to
// the demo's child processes (--spool-dir), which name it the same way.
//
// A run against another collector (--server) makes no directory: it spools where any game of the
// user would, in the module's default place.
//
// Threads: made and used on the main thread, before any provider is made.
#pragma once

#include "HostCore.h"

#include <string>

class FRunDirectory
{
public:
	// bPrivate: makes the directory (check IsValid()); otherwise there is none.
	explicit FRunDirectory(bool bPrivate);
	// Removes the directory recursively.
	~FRunDirectory();
	FRunDirectory(const FRunDirectory&) = delete;
	FRunDirectory& operator=(const FRunDirectory&) = delete;

	// False when a private directory was asked for and could not be made.
	bool IsValid() const { return !bPrivate || !Path.empty(); }

	// The spool root to give the providers and the child processes; empty without a directory.
	std::string GetSpoolRoot() const;
	// A database file for the collector the run starts; empty without a directory.
	std::string GetCollectorDatabase() const;

	// The spool files of the demo's application now; 0 without a directory. Meant for when no
	// provider of the run is alive: a live one keeps a file ready for its next payload.
	int32 CountWaitingPayloads() const;

private:
	const bool bPrivate;
	std::string Path;
};

// Names SpoolRoot as the spool root of every provider made from now on in this process; does
// nothing for an empty root.
void UseSpoolRoot(const std::string& SpoolRoot);
