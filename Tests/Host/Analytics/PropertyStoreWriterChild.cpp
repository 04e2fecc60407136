// A process that writes a property store and then dies, for the crash and second-process tests;
// its modes are in PropertyStoreChildProtocol.h.
#include "PropertyStoreChildProtocol.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace
{
	int Loop(FAnalyticsPropertyStore& Store)
	{
		for (uint32 N = 1;; ++N)
		{
			PropertyStoreChild::Iterate(Store, N);
			if (N % 100 == 0)
			{
				Store.Flush(false, FTimespan::MaxValue());
			}
			if (N % 37 == 0)
			{
				std::printf("%u\n", N);
				std::fflush(stdout);
			}
		}
	}

	int Modify(FAnalyticsPropertyStore& Store, uint32 ExpectedOwner)
	{
		const uint32 Self = uint32(getpid());
		const auto IsExpected = [ExpectedOwner](const uint32* Current, const uint32&) { return Current != nullptr && *Current == ExpectedOwner; };
		const bool bOwner = Store.Set(TEXT("Owner"), Self, IsExpected) == FAnalyticsPropertyStore::Success;
		const bool bMarked = Store.Set(TEXT("Internal.WasProcessed"), true) == FAnalyticsPropertyStore::Success;
		return bOwner && bMarked && Store.Flush(false, FTimespan::MaxValue()) == FAnalyticsPropertyStore::Success ? 0 : 1;
	}
}

int main(int Argc, char** Argv)
{
	if (Argc < 3)
	{
		return 2;
	}
	const char* Mode = Argv[1];
	const FString Path = FString::FromUTF8(Argv[2]);
	FAnalyticsPropertyStore Store;
	if (std::strcmp(Mode, "modify") == 0)
	{
		return Store.Load(Path) && Argc > 3 ? Modify(Store, uint32(std::strtoul(Argv[3], nullptr, 10))) : 3;
	}
	if (!Store.Create(Path, 256))
	{
		return 4;
	}
	if (std::strcmp(Mode, "loop") == 0)
	{
		return Loop(Store);
	}
	if (!PropertyStoreChild::WriteBatch(Store, 1))
	{
		return 5;
	}
	if (std::strcmp(Mode, "kill-after-flush") == 0)
	{
		if (Store.Flush(false, FTimespan::MaxValue()) != FAnalyticsPropertyStore::Success || !PropertyStoreChild::WriteBatch(Store, 2))
		{
			return 6;
		}
	}
	raise(SIGKILL);
	return 7;
}
