// A writer to be killed: StoreTortureChild <store path> creates the store, prints "ready" and then
// writes iteration after iteration of the pattern in StoreTorturePattern.h until it is killed.
#include "StoreTorturePattern.h"

#include <cstdio>

int main(int ArgCount, char** Args)
{
	if (ArgCount < 2)
	{
		return 2;
	}
	FAnalyticsPropertyStore Store;
	if (!Store.Create(FString::FromUTF8(Args[1]), 256))
	{
		return 3;
	}
	std::printf("ready\n");
	std::fflush(stdout);
	for (uint32 N = 1;; ++N)
	{
		StoreTorture::Iterate(Store, N);
	}
}
