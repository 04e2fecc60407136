// A process that writes a property store and then dies, for the crash and second-process tests;
// its modes are in PropertyStoreChildProtocol.h.
#include "PropertyStoreChildProtocol.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/resource.h>
#include <unistd.h>

namespace
{
	// Never returns: the loop has no end, so the process must be stopped from outside. A printed N
	// says that Iterate has returned for N, not that the value was flushed: 37 is printed 63
	// rounds before the first Flush at 100.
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
				// stdout is block-buffered when it is a pipe, so without this an abrupt death
				// would lose lines already printed.
				std::fflush(stdout);
			}
		}
	}

	int Modify(FAnalyticsPropertyStore& Store, uint32 ExpectedOwner)
	{
		const uint32 Self = uint32(getpid());
		const auto IsExpected = [ExpectedOwner](const uint32* Current, const uint32&) { return Current != nullptr && *Current == ExpectedOwner; };
		const bool bOwner = Store.Set(TEXT("Owner"), Self, IsExpected) == FAnalyticsPropertyStore::Success;
		// Runs even when the Owner change was refused, so exit code 1 does not mean the store was
		// left as it was. The Flush below is skipped unless both sets succeeded.
		const bool bMarked = Store.Set(TEXT("Internal.WasProcessed"), true) == FAnalyticsPropertyStore::Success;
		return bOwner && bMarked && Store.Flush(false, FTimespan::MaxValue()) == FAnalyticsPropertyStore::Success ? 0 : 1;
	}

	// SIGXFSZ keeps its default action here: growth that tried to pass the limit would end the
	// process, and the parent would see the signal instead of the lines.
	int GrowPastLimit(FAnalyticsPropertyStore& Store)
	{
		int32 Index = 0;
		FAnalyticsPropertyStore::EStatus Status = FAnalyticsPropertyStore::Success;
		for (; Index < 100000 && Status == FAnalyticsPropertyStore::Success; ++Index)
		{
			Status = Store.Set(PropertyStoreChild::GrowthKey(Index), PropertyStoreChild::GrowthText);
		}
		// The loop increments Index once more after the failing Set, hence the minus one: a
		// failure on key 5 leaves Index at 6 and prints at=5.
		std::printf("failed=%d at=%d\n", int(Status), Index - 1);
		FString First;
		// Key 0 was written before the failure; -1 is printed below if its text no longer matches.
		const int Reread = int(Store.Get(PropertyStoreChild::GrowthKey(0), First));
		std::printf("reread=%d flush=%d\n", First == PropertyStoreChild::GrowthText ? Reread : -1, int(Store.Flush(false, FTimespan::MaxValue())));
		std::fflush(stdout);
		return 0;
	}

	bool LimitFileSize(const char* Bytes)
	{
		rlimit Limit{};
		// Reads the hard limit first so that only the soft one changes.
		getrlimit(RLIMIT_FSIZE, &Limit);
		Limit.rlim_cur = rlim_t(std::strtoull(Bytes, nullptr, 10));
		return setrlimit(RLIMIT_FSIZE, &Limit) == 0;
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
	// The limit must be in force before Create, so that the store grows under it. Argc is tested
	// first because Argv[3] may not exist.
	if (std::strcmp(Mode, "grow-past-limit") == 0 && (Argc < 4 || !LimitFileSize(Argv[3])))
	{
		return 8;
	}
	// Handled before Create because this mode loads a store that already exists.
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
	if (std::strcmp(Mode, "grow-past-limit") == 0)
	{
		return GrowPastLimit(Store);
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
	// SIGKILL cannot be caught, so no destructor runs and Store is never closed. An unknown mode
	// also ends here, after one batch.
	raise(SIGKILL);
	return 7;
}
