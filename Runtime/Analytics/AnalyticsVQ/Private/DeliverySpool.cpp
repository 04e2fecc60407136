#include "DeliverySpool.h"

#include "SpoolFile.h"

#include "Crc32c.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
	// Makes every missing directory of Path with mode 0700.
	void MakeDirectories(const std::string& Path)
	{
		for (size_t Slash = Path.find('/', 1); ; Slash = Path.find('/', Slash + 1))
		{
			const std::string Part = Path.substr(0, Slash);
			if (!Part.empty())
			{
				mkdir(Part.c_str(), 0700);
			}
			if (Slash == std::string::npos)
			{
				return;
			}
		}
	}

	// Why Path is not a directory of this user that no one else may enter, or empty when it is.
	// A directory of ours with wider rights is narrowed to 0700.
	FString CheckPrivateDirectory(const std::string& Path)
	{
		struct stat Status{};
		if (lstat(Path.c_str(), &Status) != 0)
		{
			return FString::Printf(TEXT("it cannot be made (%s)"), *FString::FromUTF8(std::strerror(errno)));
		}
		if (S_ISLNK(Status.st_mode) || !S_ISDIR(Status.st_mode))
		{
			return TEXT("it is not a directory");
		}
		if (Status.st_uid != geteuid())
		{
			return TEXT("it belongs to another user");
		}
		if ((Status.st_mode & 077) != 0 && chmod(Path.c_str(), 0700) != 0)
		{
			return TEXT("others may enter it and its mode cannot be narrowed");
		}
		return FString();
	}

	bool IsSpoolFileName(const char* Name)
	{
		// 20 digits, '-', pid digits, '-', number digits, ".vqspool".
		const size_t Length = std::strlen(Name);
		constexpr size_t Suffix = 8;
		if (Length < 20 + 4 + Suffix || std::strcmp(Name + Length - Suffix, ".vqspool") != 0)
		{
			return false;
		}
		int32 Dashes = 0;
		for (size_t Index = 0; Index < Length - Suffix; ++Index)
		{
			const char C = Name[Index];
			if (C == '-' && Index >= 20)
			{
				++Dashes;
			}
			else if (C < '0' || C > '9')
			{
				return false;
			}
		}
		return Dashes == 2 && Name[20] == '-';
	}

	struct FListedFile
	{
		FString Path;
		int64 Bytes = 0;
	};
}

FString FDeliverySpool::DirectoryName(const FString& AppID)
{
	const std::string Text = AppID.ToUTF8();
	std::string Name;
	for (const char C : Text)
	{
		const bool bPlain = (C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z') || (C >= '0' && C <= '9') || C == '-' || C == '_';
		if (bPlain)
		{
			Name.push_back(C);
			continue;
		}
		static constexpr char Hex[] = "0123456789ABCDEF";
		Name.push_back('%');
		Name.push_back(Hex[uint8(C) >> 4]);
		Name.push_back(Hex[uint8(C) & 15]);
	}
	if (Name.empty() || Name.size() > 200)
	{
		// Too long for a file name (or empty): a prefix and the checksum of the whole ID.
		Name = Name.substr(0, 180) + "~" + std::to_string(FCrc32c::Compute(Text.data(), Text.size()));
	}
	return FString::FromUTF8(Name.c_str());
}

FString FDeliverySpool::DefaultRoot()
{
	return FPlatformProcess::UserStateDir() + TEXT("AnalyticsVQ/Delivery");
}

TSharedPtr<FDeliverySpool> FDeliverySpool::Open(const FDeliverySettings& Settings, const FString& AppID)
{
	const FString Root = Settings.SpoolDirectory.IsEmpty() ? DefaultRoot() : Settings.SpoolDirectory;
	const FString Dir = FPaths::Combine(Root, DirectoryName(AppID));
	const std::string Native = Dir.ToUTF8();
	MakeDirectories(Native);
	const FString Problem = CheckPrivateDirectory(Native);
	if (!Problem.IsEmpty())
	{
		HOST_LOG(LogAnalytics, Warning, TEXT("The delivery spool is off for this provider: its directory is not safe to use (%s). Payloads that fail are not kept."), *Problem);
		HOST_LOG(LogAnalytics, Verbose, TEXT("Refused spool directory: %s"), *Dir);
		return nullptr;
	}
	return MakeShared<FDeliverySpool>(Dir);
}

namespace
{
	// Names of the entries of Dir that Keep accepts (none when it cannot be read).
	template <typename TKeep>
	std::vector<std::string> ListNames(const FString& Dir, TKeep Keep)
	{
		std::vector<std::string> Names;
		if (DIR* Listing = opendir(Dir.ToUTF8().c_str()))
		{
			while (const dirent* Entry = readdir(Listing))
			{
				if (Keep(Entry->d_name))
				{
					Names.push_back(Entry->d_name);
				}
			}
			closedir(Listing);
		}
		return Names;
	}
}

TArray<FString> FDeliverySpool::ListFiles() const
{
	TArray<FString> Paths;
	for (const std::string& Name : ListNames(Dir, IsSpoolFileName))
	{
		Paths.Add(FPaths::Combine(Dir, FString::FromUTF8(Name.c_str())));
	}
	Paths.Sort([](const FString& A, const FString& B) { return A.Compare(B, ESearchCase::CaseSensitive) < 0; });
	return Paths;
}

namespace
{
	// UTC ticks of the file's making, from its name.
	int64 MadeTicks(const FString& Path)
	{
		const std::string Name = FPaths::GetCleanFilename(Path).ToUTF8();
		return std::strtoll(Name.substr(0, 20).c_str(), nullptr, 10);
	}

	// Deletes the file when no one holds it and counts its events as dropped for Reason.
	// Returns false when it is held (or gone).
	bool DropFile(const FString& Path, EDeliveryDrop Reason, FDeliveryCounters& Counters)
	{
		bool bBusy = false;
		FString Problem;
		const std::unique_ptr<FSpoolFile> File = FSpoolFile::Open(Path, bBusy, Problem);
		if (!File)
		{
			return false;
		}
		SpoolFormat::FParsedFile Parsed;
		const bool bRead = File->Load(FDateTime::UtcNow(), Parsed, Problem);
		File->Remove();
		if (!bRead)
		{
			FDeliveryCounters::Add(Counters.SpoolErrors, 1);
			return true;
		}
		FDeliveryCounters::Add(Counters.Dropped[int32(Reason)], uint64(Parsed.NumEvents));
		return true;
	}
}

void FDeliverySpool::RemoveAbandonedTemporaries() const
{
	const std::vector<std::string> Names = ListNames(Dir, [](const char* Name) {
		constexpr char Suffix[] = ".vqspool.tmp";
		const size_t Length = std::strlen(Name);
		return Name[0] == '.' && Length > sizeof(Suffix) && std::strcmp(Name + Length - (sizeof(Suffix) - 1), Suffix) == 0;
	});
	for (const std::string& Name : Names)
	{
		// Its maker holds it until it is renamed: one nobody holds was left by a process that died.
		const std::string Path = Dir.ToUTF8() + "/" + Name;
		const int Fd = open(Path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
		if (Fd >= 0 && flock(Fd, LOCK_EX | LOCK_NB) == 0)
		{
			unlink(Path.c_str());
		}
		if (Fd >= 0)
		{
			close(Fd);
		}
	}
}

void FDeliverySpool::EnforceBounds(const FDeliverySettings& Settings, FDeliveryCounters& Counters) const
{
	RemoveAbandonedTemporaries();
	const int64 OldestTicks = FDateTime::UtcNow().GetTicks() - Settings.MaxSpoolAgeSeconds * FTimespan::TicksPerSecond;
	TArray<FListedFile> Kept;
	int64 TotalBytes = 0;
	for (const FString& Path : ListFiles())
	{
		struct stat Status{};
		if (lstat(Path.ToUTF8().c_str(), &Status) != 0)
		{
			continue;
		}
		if (MadeTicks(Path) < OldestTicks && DropFile(Path, EDeliveryDrop::TooOld, Counters))
		{
			continue;
		}
		Kept.Add(FListedFile{ Path, int64(Status.st_size) });
		TotalBytes += int64(Status.st_size);
	}
	for (const FListedFile& File : Kept)
	{
		if (TotalBytes <= Settings.MaxSpoolBytes)
		{
			break;
		}
		if (DropFile(File.Path, EDeliveryDrop::SpoolFull, Counters))
		{
			TotalBytes -= File.Bytes;
		}
	}
}
