// Takes the machine-wide lock named by its argument with a zero timeout, writes "locked" or
// "busy" on its standard output, and then, when it holds the lock, waits until it is killed.
#include "HostCore.h"

#include <cstdio>
#include <unistd.h>

int main(int ArgCount, char** Args)
{
	if (ArgCount < 2)
	{
		std::fprintf(stderr, "usage: LockHolderChild <lock name>\n");
		return 2;
	}
	FUnixSystemWideCriticalSection Lock(FString::FromUTF8(Args[1]), FTimespan::Zero());
	std::printf("%s\n", Lock.IsValid() ? "locked" : "busy");
	std::fflush(stdout);
	if (!Lock.IsValid())
	{
		return 1;
	}
	for (;;)
	{
		pause();
	}
}
