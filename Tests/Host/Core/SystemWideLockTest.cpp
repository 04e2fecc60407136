/*
 * Exercises a named lock that works between processes and is backed by one file per name. The
 * tests take it in this process or in a LockHolderChild process that reports locked or busy on its
 * output, then check who gets it and what is on disk. The fixture hands out names and remembers
 * them, and TearDown removes their files once the locks local to the test body are gone. A timeout
 * of zero means a single attempt.
 */
#include "ChildProcess.h"
#include "HostCore.h"
#include "LogCapture.h"
#include "TempDir.h"

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
	// Lock files stay on disk by design; the tests remove the ones they made.
	class SystemWideLockTest : public testing::Test
	{
	protected:
		void TearDown() override
		{
			for (const FString& Name : Names)
			{
				unlink(FUnixSystemWideCriticalSection::GetLockFilePath(Name).ToUTF8().c_str());
			}
		}

		// A name no other test (or concurrent run of this one) uses.
		FString UniqueLockName(const TCHAR* Purpose)
		{
			// The process id keeps concurrent runs apart and the counter keeps calls within one
			// run apart, so a test can ask for the same purpose twice.
			static int32 Counter = 0;
			Names.Add(FString::Printf(TEXT("VQLockTest_%s_%u_%d"), Purpose, FPlatformProcess::GetCurrentProcessId(), ++Counter));
			return Names.Last();
		}

		TArray<FString> Names;
	};

	// Reading the line also orders the two processes: once locked has arrived, the child has the
	// lock and the next step may rely on it.
	FString ExpectLine(FChildProcess& Child)
	{
		FString Line;
		EXPECT_TRUE(Child.ReadLine(Line)) << "the child wrote nothing";
		return Line;
	}
}

TEST_F(SystemWideLockTest, HeldByAnotherProcessUntilItIsKilled)
{
	const FString Name = UniqueLockName(TEXT("Kill"));
	FChildProcess Holder(TEXT("LockHolderChild"), { Name });
	ASSERT_TRUE(Holder.IsStarted());
	ASSERT_EQ(ExpectLine(Holder), TEXT("locked"));

	FUnixSystemWideCriticalSection OneAttempt(Name, FTimespan::Zero());
	EXPECT_FALSE(OneAttempt.IsValid());

	// A bounded wait really waits for its whole timeout before giving up.
	const auto Start = std::chrono::steady_clock::now();
	FUnixSystemWideCriticalSection Waited(Name, FTimespan::FromSeconds(0.3));
	EXPECT_FALSE(Waited.IsValid());
	EXPECT_GE(std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count(), 0.29);

	FChildProcess Second(TEXT("LockHolderChild"), { Name });
	EXPECT_EQ(ExpectLine(Second), TEXT("busy"));
	EXPECT_EQ(Second.Wait(), 1);

	ASSERT_TRUE(Holder.Kill(SIGKILL));
	// SIGKILL cannot be caught, so no destructor in the child runs and the kernel has to free the
	// lock. Waiting for the child first matters, since the next attempt does not retry.
	EXPECT_EQ(Holder.Wait(), -SIGKILL);
	FUnixSystemWideCriticalSection AfterDeath(Name, FTimespan::Zero());
	EXPECT_TRUE(AfterDeath.IsValid());
}

TEST_F(SystemWideLockTest, ExcludesWithinOneProcessAndReleases)
{
	const FString Name = UniqueLockName(TEXT("Local"));
	auto First = std::make_unique<FUnixSystemWideCriticalSection>(Name, FTimespan::Zero());
	ASSERT_TRUE(First->IsValid());
	// Plain fcntl record locks belong to the whole process and would let this second object in, so
	// the lock must not be owned that way.
	EXPECT_FALSE(FUnixSystemWideCriticalSection(Name, FTimespan::Zero()).IsValid());

	First->Release();
	EXPECT_FALSE(First->IsValid());
	First->Release();
	EXPECT_TRUE(FUnixSystemWideCriticalSection(Name, FTimespan::Zero()).IsValid());

	// A waiter with a long timeout gets the lock once the holder lets go.
	First = std::make_unique<FUnixSystemWideCriticalSection>(Name, FTimespan::Zero());
	ASSERT_TRUE(First->IsValid());
	// The release may come before or during the wait below; either way the waiter must succeed, so
	// the test needs no fixed delay.
	std::thread Releaser([&First] { First.reset(); });
	FUnixSystemWideCriticalSection Waiter(Name, FTimespan::FromSeconds(30.0));
	Releaser.join();
	EXPECT_TRUE(Waiter.IsValid());
}

TEST_F(SystemWideLockTest, ChildProcessesDoNotInheritTheLock)
{
	const FString Name = UniqueLockName(TEXT("Inherit"));
	auto Held = std::make_unique<FUnixSystemWideCriticalSection>(Name, FTimespan::Zero());
	ASSERT_TRUE(Held->IsValid());
	// A child started while the lock is held outlives the holder's release.
	FChildProcess Bystander(TEXT("LockHolderChild"), { UniqueLockName(TEXT("Bystander")) });
	// The child takes a lock of its own; its line shows that it is running before the release. If
	// it had inherited the descriptor behind Held, that lock would stay taken.
	ASSERT_EQ(ExpectLine(Bystander), TEXT("locked"));
	Held.reset();
	EXPECT_TRUE(FUnixSystemWideCriticalSection(Name, FTimespan::Zero()).IsValid());
}

TEST_F(SystemWideLockTest, DirectoryAndFileArePrivate)
{
	const FString Name = UniqueLockName(TEXT("Modes"));
	FUnixSystemWideCriticalSection Lock(Name, FTimespan::Zero());
	ASSERT_TRUE(Lock.IsValid());
	struct stat Dir;
	struct stat File;
	ASSERT_EQ(lstat(FUnixSystemWideCriticalSection::GetLockDirectory().ToUTF8().c_str(), &Dir), 0);
	ASSERT_EQ(lstat(FUnixSystemWideCriticalSection::GetLockFilePath(Name).ToUTF8().c_str(), &File), 0);
	EXPECT_TRUE(S_ISDIR(Dir.st_mode));
	EXPECT_EQ(Dir.st_mode & 0777, 0700u);
	EXPECT_EQ(Dir.st_uid, geteuid());
	EXPECT_TRUE(S_ISREG(File.st_mode));
	EXPECT_EQ(File.st_mode & 077, 0u);
}

TEST_F(SystemWideLockTest, NamesStayInsideTheLockDirectory)
{
	const FString Base = UniqueLockName(TEXT("Names"));
	// The slash and underscore rows would share one file if a slash were just turned into an
	// underscore. The rows with 1000 extra units are longer than a file name may be.
	const FString Cases[] = {
		Base + TEXT("/../../escape"),
		Base + TEXT("/nested"),
		Base + TEXT("_nested"),
		Base + TEXT(".."),
		Base + TEXT("\\back"),
		Base + FString(u"caf\u00e9 \U0001F600", 7),
		Base + FString(std::u16string(1000, u'x')),
		Base + FString(std::u16string(1000, u'/')),
		FString(),
	};
	const FString Dir = FUnixSystemWideCriticalSection::GetLockDirectory();
	ASSERT_FALSE(Dir.IsEmpty());
	std::vector<std::unique_ptr<FUnixSystemWideCriticalSection>> Held;
	for (const FString& Name : Cases)
	{
		Names.Add(Name);
		const FString Path = FUnixSystemWideCriticalSection::GetLockFilePath(Name);
		EXPECT_EQ(FPaths::GetPath(Path), Dir) << Path.ToUTF8();
		EXPECT_LE(FPaths::GetCleanFilename(Path).Len(), 255) << Path.ToUTF8();
		EXPECT_FALSE(FPaths::GetCleanFilename(Path).StartsWith(TEXT(".."))) << Path.ToUTF8();
		// Every name is its own lock: all of them can be held at once.
		Held.push_back(std::make_unique<FUnixSystemWideCriticalSection>(Name, FTimespan::Zero()));
		EXPECT_TRUE(Held.back()->IsValid()) << Name.ToUTF8();
	}
}

TEST_F(SystemWideLockTest, RefusesASymbolicLinkAsItsFile)
{
	FTempDir Temp;
	const FString Name = UniqueLockName(TEXT("Symlink"));
	const std::string LockPath = FUnixSystemWideCriticalSection::GetLockFilePath(Name).ToUTF8();
	const std::string Target = Temp.Native(TEXT("target"));
	ASSERT_EQ(symlink(Target.c_str(), LockPath.c_str()), 0);

	FLogCapture Log;
	FUnixSystemWideCriticalSection Lock(Name, FTimespan::Zero());
	EXPECT_FALSE(Lock.IsValid());
	EXPECT_TRUE(Log.Contains(TEXT("LogSystemWideLock: Warning: Lock '") + Name)) << Log.Dump();
	// The link points at a file that does not exist. Opening through it with creation would make
	// that file, so its absence shows that the link was not followed.
	EXPECT_FALSE(IFileManager::Get().FileExists(FString::FromUTF8(Target.c_str())));
	unlink(LockPath.c_str());
}

TEST_F(SystemWideLockTest, LockDirectoryLivesWhereNoOtherUserCanMakeItFirst)
{
	FTempDir Runtime;
	FTempDir Open;
	// Mode 01777 is that of /tmp, where anyone may create entries, so this directory has to be
	// passed over for the state directory.
	ASSERT_EQ(chmod(Open.Native().c_str(), 01777), 0);
	const std::string State = FPlatformProcess::UserStateDir().ToUTF8() + "vq-locks";
	struct { const char* Name; std::optional<std::string> RuntimeDir; std::string Expected; } Cases[] = {
		{ "no runtime directory", std::nullopt, State },
		{ "a private runtime directory", Runtime.Native(), Runtime.Native() + "/vq-locks" },
		{ "a runtime directory others may write", Open.Native(), State },
		{ "/tmp as runtime directory", std::string("/tmp"), State },
		{ "a relative runtime directory", std::string("run/user"), State },
	};
	const char* Previous = std::getenv("XDG_RUNTIME_DIR");
	// Copied because later setenv calls may invalidate the pointer from getenv; the optional keeps
	// an unset variable apart from an empty one.
	const std::optional<std::string> Saved = Previous ? std::optional<std::string>(Previous) : std::nullopt;
	for (const auto& Case : Cases)
	{
		SCOPED_TRACE(Case.Name);
		if (Case.RuntimeDir)
		{
			setenv("XDG_RUNTIME_DIR", Case.RuntimeDir->c_str(), 1);
		}
		else
		{
			unsetenv("XDG_RUNTIME_DIR");
		}
		const FString Dir = FUnixSystemWideCriticalSection::GetLockDirectory();
		EXPECT_EQ(Dir.ToUTF8(), Case.Expected);
		const FString Name = UniqueLockName(TEXT("Place"));
		FUnixSystemWideCriticalSection Lock(Name, FTimespan::Zero());
		EXPECT_TRUE(Lock.IsValid());
		EXPECT_EQ(FPaths::GetPath(FUnixSystemWideCriticalSection::GetLockFilePath(Name)), Dir);
		// Removed here while the variable still names this directory; TearDown works out the path
		// again after the variable has been restored and would look elsewhere.
		unlink(FUnixSystemWideCriticalSection::GetLockFilePath(Name).ToUTF8().c_str());
		// The directory that holds the lock directory is this user's, closed to other writers.
		struct stat Parent;
		ASSERT_EQ(stat(FPaths::GetPath(Dir).ToUTF8().c_str(), &Parent), 0);
		EXPECT_EQ(Parent.st_uid, geteuid());
		// 022 covers writing by group and others: 0755 passes, while 0775 leaves 020 and fails.
		EXPECT_EQ(Parent.st_mode & 022, 0u);
	}
	if (Saved)
	{
		setenv("XDG_RUNTIME_DIR", Saved->c_str(), 1);
	}
	else
	{
		unsetenv("XDG_RUNTIME_DIR");
	}
}
