// The spool directory of one application ID: where payloads wait until the collector has them.
// It is made 0700 and must belong to this user (a directory someone else made, or a symlink, is
// refused); its files are spool files (SpoolFile.h), named so that they sort oldest first.
//
// Threads: a spool may be used from any thread; it keeps no state besides its directory's name.
// Blocking: every operation but GetDir makes system calls on the directory.
#pragma once

#include "DeliveryTypes.h"

class FDeliverySpool
{
public:
	// The spool of AppID under the settings' directory (default: the user's state directory);
	// null, with a warning, when that directory cannot be made or is not safe to use.
	static TSharedPtr<FDeliverySpool> Open(const FDeliverySettings& Settings, const FString& AppID);

	// The directory's name; for tests and log lines at Verbose.
	const FString& GetDir() const { return Dir; }
	// Paths of the spool files, oldest first.
	TArray<FString> ListFiles() const;
	// Deletes files that no one holds past the age bound, then the oldest past the size bound,
	// adding their events to the drops, and abandoned temporaries; files held by anyone (this
	// process too) stay.
	void EnforceBounds(const FDeliverySettings& Settings, FDeliveryCounters& Counters) const;

	// Deletes the temporary files of spool files whose makers died before naming them.
	void RemoveAbandonedTemporaries() const;

	// The directory name for an application ID: letters, digits, '-' and '_' as they are, every
	// other byte of its UTF-8 as %XX, so no ID can name a path outside the spool or collide.
	static FString DirectoryName(const FString& AppID);
	// The spool root when the settings name none: <state dir>/AnalyticsVQ/Delivery.
	static FString DefaultRoot();

	explicit FDeliverySpool(FString InDir) : Dir(std::move(InDir)) {}

private:
	FString Dir;
};
