// Probes a property store file from another process, optionally as another user:
//   StoreProbeChild <uid or -> load <path>      prints "load=<0|1> set=<status> get=<status>"
//   StoreProbeChild <uid or -> create <path>    prints "create=<0|1>"
//   StoreProbeChild - shrink <path> <bytes>     loads, cuts the file to <bytes> as another writer
//                                               might, then reads and writes: "get=<s> set=<s>"
// With a uid, the process drops to that user (and group) first; it must start as root for that.
#include "AnalyticsPropertyStore.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <unistd.h>

namespace
{
	bool DropTo(const char* Uid)
	{
		if (std::strcmp(Uid, "-") == 0)
		{
			return true;
		}
		const uid_t Id = uid_t(std::strtoul(Uid, nullptr, 10));
		return setgroups(0, nullptr) == 0 && setgid(gid_t(Id)) == 0 && setuid(Id) == 0;
	}
}

int main(int ArgCount, char** Args)
{
	if (ArgCount < 4 || !DropTo(Args[1]))
	{
		return 2;
	}
	const char* Operation = Args[2];
	const FString Path = FString::FromUTF8(Args[3]);
	FAnalyticsPropertyStore Store;
	if (std::strcmp(Operation, "create") == 0)
	{
		std::printf("create=%d\n", Store.Create(Path, 256) ? 1 : 0);
		return 0;
	}
	const bool bLoaded = Store.Load(Path);
	if (std::strcmp(Operation, "shrink") == 0 && ArgCount > 4)
	{
		if (!bLoaded || truncate(Args[3], off_t(std::strtoll(Args[4], nullptr, 10))) != 0)
		{
			return 3;
		}
	}
	int32 Value = 0;
	const int Get = int(Store.Get(TEXT("Probe"), Value));
	const int Set = int(Store.Set(TEXT("Probe"), int32(7)));
	if (std::strcmp(Operation, "shrink") == 0)
	{
		std::printf("get=%d set=%d\n", Get, Set);
		return 0;
	}
	std::printf("load=%d set=%d get=%d\n", bLoaded ? 1 : 0, Set, Get);
	return 0;
}
