#include "SystemWideLock.h"

#include "Logging.h"
#include "PlatformProcess.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

HOST_DEFINE_LOG_CATEGORY_STATIC(LogSystemWideLock, Log, VeryVerbose)

namespace
{
	// A directory that only this user can change: ours, and closed to writers in group and world.
	bool IsPrivateBase(const std::string& Path)
	{
		struct stat Info;
		return !Path.empty() && Path[0] == '/' && stat(Path.c_str(), &Info) == 0 && S_ISDIR(Info.st_mode) && Info.st_uid == geteuid()
			&& (Info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
	}

	// Never a name that others can predict in a directory they may write (a lock directory made
	// first by another user would be refused forever): the per-user runtime directory when there
	// is a private one, else the user's state directory. Empty when neither is private.
	std::string LockDirectoryPath()
	{
		const char* Runtime = std::getenv("XDG_RUNTIME_DIR");
		if (Runtime && IsPrivateBase(Runtime))
		{
			return std::string(Runtime) + "/vq-locks";
		}
		std::string State = FUnixPlatformProcess::UserStateDir().ToUTF8();
		if (!State.empty() && State[0] == '/')
		{
			std::error_code Ignored;
			std::filesystem::create_directories(State, Ignored);
		}
		return IsPrivateBase(State) ? State + "vq-locks" : std::string();
	}

	FString ErrorText(int Error)
	{
		return FString::FromUTF8(std::strerror(Error));
	}

	// Opens the lock directory, making it 0700 first when missing; -1 with OutWhy when it cannot
	// be trusted: not a directory, a symbolic link, or owned by someone else.
	int OpenLockDirectory(FString& OutWhy)
	{
		const std::string Path = LockDirectoryPath();
		if (Path.empty())
		{
			OutWhy = TEXT("neither XDG_RUNTIME_DIR nor the state directory is a private directory of this user");
			return -1;
		}
		if (mkdir(Path.c_str(), 0700) != 0 && errno != EEXIST)
		{
			OutWhy = ErrorText(errno);
			return -1;
		}
		const int Fd = open(Path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
		if (Fd < 0)
		{
			OutWhy = TEXT("not a directory of its own: ") + ErrorText(errno);
			return -1;
		}
		struct stat Info;
		if (fstat(Fd, &Info) != 0 || Info.st_uid != geteuid())
		{
			OutWhy = TEXT("owned by another user");
			close(Fd);
			return -1;
		}
		if ((Info.st_mode & 077) != 0 && fchmod(Fd, 0700) != 0)
		{
			OutWhy = TEXT("open to other users: ") + ErrorText(errno);
			close(Fd);
			return -1;
		}
		return Fd;
	}

	// ASCII letters, digits, '_' and '-' stand for themselves; every other UTF-16 unit becomes
	// %XXXX, so distinct names give distinct files and no name holds '/' or "..". Very long names
	// keep a prefix and a hash of the whole.
	std::string EncodeName(const FString& Name)
	{
		std::string Encoded;
		for (const TCHAR C : Name.View())
		{
			const bool bPlain = (C >= u'a' && C <= u'z') || (C >= u'A' && C <= u'Z') || (C >= u'0' && C <= u'9') || C == u'_' || C == u'-';
			if (bPlain)
			{
				Encoded.push_back(char(C));
				continue;
			}
			char Escape[8];
			std::snprintf(Escape, sizeof(Escape), "%%%04X", unsigned(C));
			Encoded += Escape;
		}
		if (Encoded.size() > 200)
		{
			uint64 Hash = 14695981039346656037ull;
			for (const char C : Encoded)
			{
				Hash = (Hash ^ uint8(C)) * 1099511628211ull;
			}
			char Suffix[24];
			std::snprintf(Suffix, sizeof(Suffix), "~%016llx", (unsigned long long)Hash);
			Encoded = Encoded.substr(0, 180) + Suffix;
		}
		return Encoded + ".lock";
	}

	// The moment after which no further attempt is made; max() for a wait without end.
	std::chrono::steady_clock::time_point Deadline(FTimespan Timeout)
	{
		const double Seconds = double(Timeout.GetTicks()) / 10000000.0;
		if (Seconds > 1.0e8)
		{
			return std::chrono::steady_clock::time_point::max();
		}
		const auto Wait = std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(Seconds > 0.0 ? Seconds : 0.0));
		return std::chrono::steady_clock::now() + Wait;
	}

	int OpenLockFile(const FString& Name)
	{
		FString Why;
		const int DirFd = OpenLockDirectory(Why);
		if (DirFd < 0)
		{
			HOST_LOG(LogSystemWideLock, Warning, TEXT("Lock '%s': directory %s unusable: %s"), *Name, LockDirectoryPath().c_str(), *Why);
			return -1;
		}
		const int Fd = openat(DirFd, EncodeName(Name).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
		const int OpenError = errno;
		close(DirFd);
		if (Fd < 0)
		{
			HOST_LOG(LogSystemWideLock, Warning, TEXT("Lock '%s': cannot open its file: %s"), *Name, *ErrorText(OpenError));
			return -1;
		}
		struct stat Info;
		if (fstat(Fd, &Info) != 0 || !S_ISREG(Info.st_mode))
		{
			HOST_LOG(LogSystemWideLock, Warning, TEXT("Lock '%s': its file is not a regular file"), *Name);
			close(Fd);
			return -1;
		}
		return Fd;
	}
}

FUnixSystemWideCriticalSection::FUnixSystemWideCriticalSection(const FString& Name, FTimespan Timeout)
{
	const auto Until = Deadline(Timeout);
	const int Fd = OpenLockFile(Name);
	if (Fd < 0)
	{
		return;
	}
	for (;;)
	{
		if (flock(Fd, LOCK_EX | LOCK_NB) == 0)
		{
			FileDescriptor = Fd;
			return;
		}
		const int Error = errno;
		if (Error == EINTR)
		{
			continue;
		}
		const auto Now = std::chrono::steady_clock::now();
		if (Error != EWOULDBLOCK || Now >= Until)
		{
			if (Error != EWOULDBLOCK)
			{
				HOST_LOG(LogSystemWideLock, Warning, TEXT("Lock '%s': flock failed: %s"), *Name, *ErrorText(Error));
			}
			close(Fd);
			return;
		}
		std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(5), Until - Now));
	}
}

FUnixSystemWideCriticalSection::~FUnixSystemWideCriticalSection()
{
	Release();
}

void FUnixSystemWideCriticalSection::Release()
{
	if (FileDescriptor >= 0)
	{
		// Closing the only descriptor of the open file drops the flock; the file itself stays, since
		// removing it would let a waiter and a newcomer lock two different files of one name.
		close(FileDescriptor);
		FileDescriptor = -1;
	}
}

FString FUnixSystemWideCriticalSection::GetLockDirectory()
{
	FString Why;
	const int Fd = OpenLockDirectory(Why);
	if (Fd < 0)
	{
		return FString();
	}
	close(Fd);
	return FString::FromUTF8(LockDirectoryPath().c_str());
}

FString FUnixSystemWideCriticalSection::GetLockFilePath(const FString& Name)
{
	const FString Dir = GetLockDirectory();
	return Dir.IsEmpty() ? FString() : Dir + TEXT("/") + FString::FromUTF8(EncodeName(Name).c_str());
}
