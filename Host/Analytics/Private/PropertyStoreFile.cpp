#include "PropertyStoreFile.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
	// The directory part of a native path ("." for a bare name).
	std::string DirectoryOf(const std::string& Path)
	{
		const size_t Slash = Path.find_last_of('/');
		if (Slash == std::string::npos)
		{
			return ".";
		}
		return Slash == 0 ? "/" : Path.substr(0, Slash);
	}

	// Growing past RLIMIT_FSIZE would raise SIGXFSZ, which ends the process; such a size is
	// refused before any system call tries it.
	bool FitsFileSizeLimit(uint32 Size)
	{
		rlimit Limit{};
		return getrlimit(RLIMIT_FSIZE, &Limit) != 0 || Limit.rlim_cur == RLIM_INFINITY || rlim_t(Size) <= Limit.rlim_cur;
	}

	// Sizes a file and reserves its blocks. Where the file system cannot reserve, a plain resize
	// still gives a usable (if sparse) file.
	bool Reserve(int Descriptor, uint32 Size)
	{
		if (!FitsFileSizeLimit(Size))
		{
			return false;
		}
		const int Error = posix_fallocate(Descriptor, 0, off_t(Size));
		if (Error == 0)
		{
			return true;
		}
		return (Error == EOPNOTSUPP || Error == EINVAL) && ftruncate(Descriptor, off_t(Size)) == 0;
	}

	bool FileSize(int Descriptor, uint32 MinSize, uint32 MaxSize, uint32& OutSize)
	{
		struct stat Info;
		if (fstat(Descriptor, &Info) != 0 || !S_ISREG(Info.st_mode) || Info.st_size < off_t(MinSize) || Info.st_size > off_t(MaxSize))
		{
			return false;
		}
		OutSize = uint32(Info.st_size);
		return true;
	}
}

bool FPropertyStoreFile::CreateReplacing(const FString& InPathname, uint32 Size, void (*Initialise)(uint8* Base))
{
	Close();
	const std::string Native = InPathname.ToUTF8();
	if (Native.empty() || Native.find('\0') != std::string::npos || Native.back() == '/')
	{
		return false;
	}
	// A leading dot keeps a half-made file out of every listing that looks for store names.
	const std::string Directory = DirectoryOf(Native);
	std::string TempPath = (Directory == "/" ? std::string() : Directory) + "/.propertystore-XXXXXX";
	Descriptor = mkostemp(TempPath.data(), O_CLOEXEC);
	if (Descriptor < 0)
	{
		return false;
	}
	const bool bMade = fchmod(Descriptor, S_IRUSR | S_IWUSR) == 0 && Reserve(Descriptor, Size) && MapFile(Size);
	if (bMade)
	{
		Initialise(Map);
	}
	if (!bMade || rename(TempPath.c_str(), Native.c_str()) != 0)
	{
		unlink(TempPath.c_str());
		Close();
		return false;
	}
	Pathname = InPathname;
	DirectoryPath = Directory;
	bDirectoryDirty = true;
	return true;
}

bool FPropertyStoreFile::OpenExisting(const FString& InPathname, uint32 MinSize, uint32 MaxSize)
{
	Close();
	const std::string Native = InPathname.ToUTF8();
	if (Native.empty() || Native.find('\0') != std::string::npos)
	{
		return false;
	}
	// O_NONBLOCK: opening a FIFO must not wait for a writer; fstat then refuses it.
	const int Flags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
	Descriptor = open(Native.c_str(), O_RDWR | Flags);
	if (Descriptor < 0 && (errno == EACCES || errno == EROFS || errno == EPERM))
	{
		Descriptor = open(Native.c_str(), O_RDONLY | Flags);
		bReadOnly = Descriptor >= 0;
	}
	uint32 Size = 0;
	if (Descriptor < 0 || !FileSize(Descriptor, MinSize, MaxSize, Size) || fcntl(Descriptor, F_SETFL, 0) != 0 || !MapFile(Size))
	{
		Close();
		return false;
	}
	Pathname = InPathname;
	DirectoryPath = DirectoryOf(Native);
	return true;
}

void FPropertyStoreFile::Close()
{
	if (Map != nullptr)
	{
		munmap(Map, MappedBytes);
	}
	if (Descriptor >= 0)
	{
		close(Descriptor);
	}
	Descriptor = -1;
	Map = nullptr;
	MappedBytes = 0;
	bReadOnly = false;
	bDirectoryDirty = false;
	Pathname.Empty();
	DirectoryPath.clear();
}

bool FPropertyStoreFile::MapFile(uint32 Size)
{
	void* Address = mmap(nullptr, Size, PROT_READ | (bReadOnly ? 0 : PROT_WRITE), MAP_SHARED, Descriptor, 0);
	if (Address == MAP_FAILED)
	{
		return false;
	}
	Map = static_cast<uint8*>(Address);
	MappedBytes = Size;
	return true;
}

bool FPropertyStoreFile::Grow(uint32 NewSize)
{
	if (!IsOpen() || bReadOnly || NewSize <= MappedBytes || !Reserve(Descriptor, NewSize))
	{
		return false;
	}
	void* Address = mremap(Map, MappedBytes, NewSize, MREMAP_MAYMOVE);
	if (Address == MAP_FAILED)
	{
		return false;
	}
	Map = static_cast<uint8*>(Address);
	MappedBytes = NewSize;
	return true;
}

bool FPropertyStoreFile::Remap(uint32 MinSize, uint32 MaxSize)
{
	uint32 Size = 0;
	if (!IsOpen() || !FileSize(Descriptor, MinSize, MaxSize, Size))
	{
		return false;
	}
	if (Size == MappedBytes)
	{
		return true;
	}
	void* Address = mremap(Map, MappedBytes, Size, MREMAP_MAYMOVE);
	if (Address == MAP_FAILED)
	{
		return false;
	}
	Map = static_cast<uint8*>(Address);
	MappedBytes = Size;
	return true;
}

bool FPropertyStoreFile::Sync(bool bAsync)
{
	if (!IsOpen() || bReadOnly)
	{
		return IsOpen();
	}
	if (bAsync)
	{
		return msync(Map, MappedBytes, MS_ASYNC) == 0 && sync_file_range(Descriptor, 0, 0, SYNC_FILE_RANGE_WRITE) == 0;
	}
	if (msync(Map, MappedBytes, MS_SYNC) != 0 || fsync(Descriptor) != 0)
	{
		return false;
	}
	if (bDirectoryDirty)
	{
		// The rename that made the file is durable only once its directory is.
		const int DirectoryDescriptor = open(DirectoryPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
		if (DirectoryDescriptor < 0)
		{
			return false;
		}
		const bool bSynced = fsync(DirectoryDescriptor) == 0;
		close(DirectoryDescriptor);
		if (!bSynced)
		{
			return false;
		}
		bDirectoryDirty = false;
	}
	return true;
}
