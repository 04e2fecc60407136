/*
 * Implements file queries, directory listing, time stamps and deletion on POSIX calls, and splits
 * paths at their last separator. Paths pass through ToNative before they reach the system, and one
 * it refuses counts as a failure. Times are converted between the system's seconds and nanoseconds
 * and ticks of 100 ns counted from 0001-01-01. Failures come back as return values; Delete can
 * also log them.
 */
#include "FileManager.h"

#include "Logging.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

HOST_DEFINE_LOG_CATEGORY_STATIC(LogFileManager, Log, VeryVerbose)

namespace
{
	constexpr int64 TicksPerSecond = 10000000;
	// Ticks from 0001-01-01 to 1970-01-01.
	constexpr int64 UnixEpochTicks = 621355968000000000;

	// The system form of a path; false for text that no system call could take whole (empty, or
	// with an embedded NUL that would silently cut it short).
	bool ToNative(const FString& Path, std::string& Out)
	{
		Out = Path.ToUTF8();
		return !Out.empty() && Out.find('\0') == std::string::npos;
	}

	FString ErrorText(int Error)
	{
		return FString::FromUTF8(std::strerror(Error));
	}

	class FUnixFileManager final : public IFileManager
	{
	public:
		bool FileExists(const FString& Path) override
		{
			struct stat Info;
			std::string Native;
			// stat follows links, so a link to a regular file counts and a broken link does not.
			return ToNative(Path, Native) && stat(Native.c_str(), &Info) == 0 && S_ISREG(Info.st_mode);
		}

		bool DirectoryExists(const FString& Path) override
		{
			struct stat Info;
			std::string Native;
			return ToNative(Path, Native) && stat(Native.c_str(), &Info) == 0 && S_ISDIR(Info.st_mode);
		}

		bool MakeDirectory(const FString& Path, bool bTree) override
		{
			std::string Native;
			if (!ToNative(Path, Native))
			{
				return false;
			}
			if (bTree)
			{
				std::error_code Error;
				std::filesystem::create_directories(Native, Error);
			}
			else
			{
				mkdir(Native.c_str(), 0777);
			}
			// Judged by the outcome, so a directory that was already there, or that another
			// process made in the meantime, counts as success. Without bTree the parent must
			// exist.
			return DirectoryExists(Path);
		}

		// False means either that the directory could not be listed or that the visitor returned
		// false to stop early. Subdirectories are reported but not entered.
		bool IterateDirectory(const FString& Directory, TFunction<bool(const TCHAR*, bool)> Visitor) override
		{
			std::vector<std::pair<FString, bool>> Entries;
			if (!ListDirectory(Directory, Entries))
			{
				return false;
			}
			// Listed first and visited after, so a visitor may delete or create entries freely.
			for (const auto& [Path, bIsDirectory] : Entries)
			{
				if (!Visitor(*Path, bIsDirectory))
				{
					return false;
				}
			}
			return true;
		}

		double GetFileAgeSeconds(const FString& Path) override
		{
			const FDateTime Stamp = GetTimeStamp(Path);
			// GetTimeStamp gives 0 ticks when it cannot read the file, which becomes -1 here.
			if (Stamp.GetTicks() == 0)
			{
				return -1.0;
			}
			return double(FDateTime::UtcNow().GetTicks() - Stamp.GetTicks()) / double(TicksPerSecond);
		}

		FDateTime GetTimeStamp(const FString& Path) override
		{
			struct stat Info;
			std::string Native;
			if (!ToNative(Path, Native) || stat(Native.c_str(), &Info) != 0)
			{
				return FDateTime(0);
			}
			const int64 Ticks = UnixEpochTicks + int64(Info.st_mtim.tv_sec) * TicksPerSecond + int64(Info.st_mtim.tv_nsec) / 100;
			return FDateTime(Ticks);
		}

		bool SetTimeStamp(const FString& Path, FDateTime Timestamp) override
		{
			std::string Native;
			if (!ToNative(Path, Native))
			{
				return false;
			}
			const int64 UnixTicks = Timestamp.GetTicks() - UnixEpochTicks;
			int64 Seconds = UnixTicks / TicksPerSecond;
			int64 Remainder = UnixTicks % TicksPerSecond;
			// utimensat needs nanoseconds from 0 to 999999999, but times before 1970 can leave a
			// negative remainder. Half a second before it, -5000000 ticks, splits into 0 and
			// -5000000; this turns them into -1 second and 5000000 ticks, or 500000000 ns.
			if (Remainder < 0)
			{
				Seconds -= 1;
				Remainder += TicksPerSecond;
			}
			struct timespec Times[2];
			Times[0].tv_sec = time_t(Seconds);
			Times[0].tv_nsec = long(Remainder * 100);
			// The first entry is the access time, the second the modification time.
			Times[1] = Times[0];
			return utimensat(AT_FDCWD, Native.c_str(), Times, 0) == 0;
		}

		bool Delete(const FString& Path, bool bRequireExists, bool bEvenReadOnly, bool bQuiet) override;

	private:
		static bool ListDirectory(const FString& Directory, std::vector<std::pair<FString, bool>>& Out);
	};

	bool FUnixFileManager::ListDirectory(const FString& Directory, std::vector<std::pair<FString, bool>>& Out)
	{
		std::string Native;
		DIR* Handle = ToNative(Directory, Native) ? opendir(Native.c_str()) : nullptr;
		if (!Handle)
		{
			return false;
		}
		while (const dirent* Entry = readdir(Handle))
		{
			const std::string Name(Entry->d_name);
			if (Name == "." || Name == "..")
			{
				continue;
			}
			bool bIsDirectory = Entry->d_type == DT_DIR;
			// Some file systems do not report the type, and a link has to be followed to see
			// whether it leads to a directory. When stat fails, as for a broken link, the entry is
			// still listed, as a non-directory.
			if (Entry->d_type == DT_UNKNOWN || Entry->d_type == DT_LNK)
			{
				struct stat Info;
				bIsDirectory = stat((Native + "/" + Name).c_str(), &Info) == 0 && S_ISDIR(Info.st_mode);
			}
			// A name that is not valid UTF-8 cannot be named by a host path: its text would name
			// another file (or none), so the listing leaves it out.
			const FString Text = FString::FromUTF8(Name.c_str());
			if (Text.ToUTF8() != Name)
			{
				continue;
			}
			Out.emplace_back(FPaths::Combine(Directory, Text), bIsDirectory);
		}
		closedir(Handle);
		return true;
	}

	bool FUnixFileManager::Delete(const FString& Path, bool bRequireExists, bool bEvenReadOnly, bool bQuiet)
	{
		auto Fail = [&](const TCHAR* Why) {
			if (!bQuiet)
			{
				HOST_LOG(LogFileManager, Warning, TEXT("Could not delete '%s': %s"), *Path, Why);
			}
			return false;
		};
		std::string Native;
		if (!ToNative(Path, Native))
		{
			return Fail(TEXT("not a valid path"));
		}
		struct stat Info;
		// lstat looks at the link itself, as unlink does, so a link to a directory can be deleted
		// and its target stays.
		if (lstat(Native.c_str(), &Info) != 0)
		{
			if (errno == ENOENT || errno == ENOTDIR)
			{
				return bRequireExists ? Fail(TEXT("no such file")) : true;
			}
			return Fail(*ErrorText(errno));
		}
		if (S_ISDIR(Info.st_mode))
		{
			return Fail(TEXT("it is a directory"));
		}
		// unlink goes by the permissions of the containing directory, not of the file, so without
		// this test a read-only file would be deleted like any other.
		if (!bEvenReadOnly && !S_ISLNK(Info.st_mode) && (Info.st_mode & S_IWUSR) == 0)
		{
			return Fail(TEXT("the file is read-only"));
		}
		if (unlink(Native.c_str()) != 0)
		{
			// Gone in the meantime: the same as missing from the start.
			if (errno == ENOENT)
			{
				return bRequireExists ? Fail(TEXT("no such file")) : true;
			}
			return Fail(*ErrorText(errno));
		}
		return true;
	}
}

IFileManager& IFileManager::Get()
{
	static FUnixFileManager* Instance = new FUnixFileManager;
	return *Instance;
}

// Both kinds of slash separate. "a/b.txt" gives "b.txt", a path ending in a slash gives empty
// text, and a path without one comes back whole.
FString FPaths::GetCleanFilename(const FString& Path)
{
	for (int32 Index = Path.Len() - 1; Index >= 0; --Index)
	{
		if (Path[Index] == u'/' || Path[Index] == u'\\')
		{
			return Path.Mid(Index + 1);
		}
	}
	return Path;
}

// The separator is dropped: "a/b.txt" gives "a", while "/b.txt" and "b.txt" both give empty text.
FString FPaths::GetPath(const FString& Path)
{
	for (int32 Index = Path.Len() - 1; Index >= 0; --Index)
	{
		if (Path[Index] == u'/' || Path[Index] == u'\\')
		{
			return Path.Left(Index);
		}
	}
	return FString();
}
