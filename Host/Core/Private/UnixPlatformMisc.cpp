/*
 * Fills buffers with kernel random bytes, from getrandom or else the urandom device, and builds
 * GUIDs from them.
 */
#include "Guid.h"
#include "Logging.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

namespace
{
	// Reads from /dev/urandom, for kernels without getrandom. Returns false when it cannot.
	bool ReadUrandom(uint8* Out, size_t Size)
	{
		const int File = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
		if (File < 0)
		{
			return false;
		}
		size_t Done = 0;
		while (Done < Size)
		{
			const ssize_t Got = ::read(File, Out + Done, Size - Done);
			if (Got < 0 && errno == EINTR)
			{
				continue;
			}
			// End of file counts as failure too; retrying on 0 would loop forever.
			if (Got <= 0)
			{
				break;
			}
			Done += size_t(Got);
		}
		::close(File);
		return Done == Size;
	}
}

void FUnixPlatformMisc::GetRandomBytes(void* Buffer, size_t Size)
{
	uint8* Out = static_cast<uint8*>(Buffer);
	size_t Done = 0;
	while (Done < Size)
	{
		// May return fewer bytes than asked, so the loop advances by Got; a Size of 0 never gets
		// here.
		const ssize_t Got = ::getrandom(Out + Done, Size - Done, 0);
		if (Got > 0)
		{
			Done += size_t(Got);
			continue;
		}
		if (Got < 0 && errno == EINTR)
		{
			continue;
		}
		// Saved because ReadUrandom's own calls can overwrite errno before the log line uses it.
		const int Error = errno;
		if (Error == ENOSYS && ReadUrandom(Out + Done, Size - Done))
		{
			return;
		}
		HOST_LOG(LogHost, Fatal, TEXT("No randomness from the kernel: %s"), std::strerror(Error));
	}
}

void FUnixPlatformMisc::CreateGuid(FGuid& Result)
{
	// Draws 16 fresh bytes per round until IsValid accepts the result.
	do
	{
		uint32 Words[4];
		GetRandomBytes(Words, sizeof(Words));
		Result = FGuid(Words[0], Words[1], Words[2], Words[3]);
	} while (!Result.IsValid());
}
