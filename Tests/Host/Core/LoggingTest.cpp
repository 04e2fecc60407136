/*
 * Tests the logging macros and the verbosity levels behind them, from the form of one line to the
 * ways a level can be set: in code, by a text command, on the command line or through the
 * environment. A capture object collects the lines logged while it exists, and a counter used as a
 * message argument shows whether a message was formatted at all. Since the two categories are
 * shared by the whole binary, tests that change a level restore it through a scope object. Cases
 * that end the process or read its standard error run in a child process.
 */
#include "HostCore.h"
#include "LogCapture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

// The second argument is the level at start and the third the highest level that can be enabled.
// This category can be opened up fully, while the next one starts at Warning and stops at Log.
HOST_DEFINE_LOG_CATEGORY_STATIC(LogTestDefault, Log, VeryVerbose)
HOST_DEFINE_LOG_CATEGORY_STATIC(LogTestCapped, Warning, Log)

namespace
{
	// Shared by several tests, so each one that reads it sets it to zero first.
	int32 GFormatted = 0;

	// Passed as a log argument: the count rises only if the macro evaluates its arguments, and the
	// returned number then appears in the message.
	int32 CountFormatting()
	{
		return ++GFormatted;
	}

	// Puts a category's level back after a test.
	struct FScopedVerbosity
	{
		FScopedVerbosity(FLogCategoryBase& InCategory) : Category(InCategory), Saved(InCategory.GetVerbosity()) {}
		~FScopedVerbosity() { Category.SetVerbosity(Saved); }
		// Held by reference, so the category must outlive this object.
		FLogCategoryBase& Category;
		ELogVerbosity::Type Saved;
	};
}

TEST(LoggingTest, LineForm)
{
	// Log is the plain level and gets no level name in its line; the other levels here do.
	struct { ELogVerbosity::Type Verbosity; const char* Expected; } Cases[] = {
		{ ELogVerbosity::Error, "LogTestDefault: Error: message 1" },
		{ ELogVerbosity::Warning, "LogTestDefault: Warning: message 1" },
		{ ELogVerbosity::Display, "LogTestDefault: Display: message 1" },
		{ ELogVerbosity::Log, "LogTestDefault: message 1" },
		{ ELogVerbosity::Verbose, "LogTestDefault: Verbose: message 1" },
		{ ELogVerbosity::VeryVerbose, "LogTestDefault: VeryVerbose: message 1" },
	};
	for (const auto& Case : Cases)
	{
		EXPECT_EQ(HostLog::FormatLine(TEXT("LogTestDefault"), Case.Verbosity, TEXT("message 1")).ToUTF8(), Case.Expected);
	}

	FLogCapture Log;
	HOST_LOG(LogTestDefault, Warning, TEXT("[%s] %d events"), TEXT("key"), 3);
	const TArray<FCapturedLogLine> Lines = Log.Lines();
	ASSERT_EQ(Lines.Num(), 1);
	EXPECT_EQ(Lines[0].Category.ToUTF8(), "LogTestDefault");
	EXPECT_EQ(Lines[0].Verbosity, ELogVerbosity::Warning);
	EXPECT_EQ(Lines[0].Message.ToUTF8(), "[key] 3 events");
	EXPECT_TRUE(Log.Contains(TEXT("LogTestDefault: Warning: [key] 3 events")));
}

TEST(LoggingTest, SuppressedMessagesAreNeverFormatted)
{
	FScopedVerbosity Restore(LogTestDefault);
	FLogCapture Log;
	GFormatted = 0;
	// Verbose lies above the starting level Log, so the argument must not be evaluated and the
	// next message still gets number 1.
	HOST_LOG(LogTestDefault, Verbose, TEXT("hidden %d"), CountFormatting());
	HOST_LOG(LogTestDefault, Log, TEXT("shown %d"), CountFormatting());
	EXPECT_EQ(GFormatted, 1);
	EXPECT_FALSE(HOST_LOG_ACTIVE(LogTestDefault, Verbose));
	EXPECT_TRUE(HOST_LOG_ACTIVE(LogTestDefault, Log));

	LogTestDefault.SetVerbosity(ELogVerbosity::VeryVerbose);
	HOST_LOG(LogTestDefault, VeryVerbose, TEXT("now shown %d"), CountFormatting());
	LogTestDefault.SetVerbosity(ELogVerbosity::Error);
	// Lowering the level to Error shuts out Warning as well, so the count stays at 2.
	HOST_LOG(LogTestDefault, Warning, TEXT("hidden again %d"), CountFormatting());
	EXPECT_EQ(GFormatted, 2);
	EXPECT_EQ(Log.Count(TEXT("hidden")), 0);
	EXPECT_TRUE(Log.Contains(TEXT("LogTestDefault: shown 1")));
	EXPECT_TRUE(Log.Contains(TEXT("LogTestDefault: VeryVerbose: now shown 2")));
}

TEST(LoggingTest, TheCompiledMaximumCapsTheLevel)
{
	FScopedVerbosity Restore(LogTestCapped);
	FLogCapture Log;
	GFormatted = 0;
	HOST_LOG(LogTestCapped, Log, TEXT("below the default %d"), CountFormatting());
	// The request exceeds the category's maximum and is cut down to Log rather than refused.
	LogTestCapped.SetVerbosity(ELogVerbosity::VeryVerbose);
	EXPECT_EQ(LogTestCapped.GetVerbosity(), ELogVerbosity::Log);
	HOST_LOG(LogTestCapped, Verbose, TEXT("compiled out %d"), CountFormatting());
	EXPECT_FALSE(HOST_LOG_ACTIVE(LogTestCapped, Verbose));
	HOST_LOG(LogTestCapped, Log, TEXT("let through %d"), CountFormatting());
	// Of the three messages only the last passes: the first came before the level was raised, and
	// Verbose is above the maximum.
	EXPECT_EQ(GFormatted, 1);
	EXPECT_EQ(Log.Lines().Num(), 1);
	EXPECT_TRUE(Log.Contains(TEXT("LogTestCapped: let through 1")));
}

// Levels set by name from text, as -LogCmds and AVQ_LOGCMDS give them: names and levels ignore
// case, a command waits for a category made later, and a malformed entry changes nothing but
// says so.
TEST(LoggingTest, VerbosityCommandsSetLevelsByName)
{
	// Each row gives the levels expected afterwards, starting from Log and Warning. An entry that
	// is refused leaves its own category alone but doesn't stop the others: in the row where
	// LogTestDefault has no level, LogTestCapped still moves to Log. An unknown category name is
	// no error and gives no warning.
	struct
	{
		const TCHAR* Commands;
		ELogVerbosity::Type Default;
		ELogVerbosity::Type Capped;
		bool bWarns;
	} Cases[] = {
		{ TEXT("LogTestDefault Verbose"), ELogVerbosity::Verbose, ELogVerbosity::Warning, false },
		{ TEXT("logtestdefault warning, LOGTESTCAPPED error"), ELogVerbosity::Warning, ELogVerbosity::Error, false },
		{ TEXT("  LogTestDefault   Off ,, LogNoSuchCategory Log"), ELogVerbosity::NoLogging, ELogVerbosity::Warning, false },
		{ TEXT("LogTestCapped VeryVerbose"), ELogVerbosity::Log, ELogVerbosity::Log, false },
		{ TEXT("LogTestDefault Loud"), ELogVerbosity::Log, ELogVerbosity::Warning, true },
		{ TEXT("LogTestDefault, LogTestCapped Log"), ELogVerbosity::Log, ELogVerbosity::Log, true },
		{ TEXT("LogTestDefault Verbose extra"), ELogVerbosity::Log, ELogVerbosity::Warning, true },
	};
	for (const auto& Case : Cases)
	{
		SCOPED_TRACE(FString(Case.Commands).ToUTF8());
		// Restored at the end of each round, so every row starts from the same levels.
		FScopedVerbosity RestoreDefault(LogTestDefault);
		FScopedVerbosity RestoreCapped(LogTestCapped);
		FLogCapture Log;
		HostLog::ApplyVerbosityCommands(Case.Commands);
		EXPECT_EQ(LogTestDefault.GetVerbosity(), Case.Default);
		EXPECT_EQ(LogTestCapped.GetVerbosity(), Case.Capped);
		EXPECT_EQ(Log.Contains(TEXT("LogHost: Warning: Ignoring the log command")), Case.bWarns) << Log.Dump();
	}

	HostLog::ApplyVerbosityCommands(TEXT("LogTestMadeLater VeryVerbose"));
	{
		// Built with Log as its default, so VeryVerbose can only come from the command given
		// before it existed.
		TLogCategory<ELogVerbosity::Log, ELogVerbosity::VeryVerbose> Later(TEXT("LogTestMadeLater"));
		EXPECT_EQ(Later.GetVerbosity(), ELogVerbosity::VeryVerbose);
	}

	FScopedVerbosity RestoreDefault(LogTestDefault);
	FScopedVerbosity RestoreCapped(LogTestCapped);
	// A copy of the text, since the command line is about to be replaced.
	const FString Saved = FCommandLine::Get();
	// The quotes keep both commands in one value despite the space and comma, and the options
	// around it must not be taken as part of it.
	FCommandLine::Set(TEXT("-game -LogCmds=\"LogTestDefault Verbose, LogTestCapped Error\" -nosound"));
	EXPECT_EQ(LogTestDefault.GetVerbosity(), ELogVerbosity::Verbose);
	EXPECT_EQ(LogTestCapped.GetVerbosity(), ELogVerbosity::Error);
	// Puts back only the text here; the scope objects restore the levels when the test ends.
	FCommandLine::Set(*Saved);
}

// The environment's commands reach the categories a process makes as it starts (the death test
// runs this test's binary again, with the variable set).
TEST(LoggingTest, TheEnvironmentSetsLevelsFromTheStart)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	// Has to be set before the child starts, because the child inherits the environment and its
	// categories are built before any test code runs. The parent's own categories already exist,
	// so the check is made in the child and reported through its exit code.
	setenv("AVQ_LOGCMDS", "LogTestDefault VeryVerbose, LogTestCapped Error", 1);
	EXPECT_EXIT(
		{
			std::exit(LogTestDefault.GetVerbosity() == ELogVerbosity::VeryVerbose && LogTestCapped.GetVerbosity() == ELogVerbosity::Error ? 0 : 1);
		},
		testing::ExitedWithCode(0), "");
	unsetenv("AVQ_LOGCMDS");
}

TEST(LoggingTest, LinesGoToStandardErrorUnlessTurnedOff)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	// The expected text holds both lines back to back, so anything written between them while the
	// output was off would break the match.
	EXPECT_EXIT(
		{
			HOST_LOG(LogTestDefault, Warning, TEXT("first %d"), 1);
			HostLog::SetStandardErrorEnabled(false);
			HOST_LOG(LogTestDefault, Error, TEXT("not on stderr"));
			HostLog::SetStandardErrorEnabled(true);
			HOST_LOG(LogTestDefault, Log, TEXT("last"));
			std::exit(0);
		},
		testing::ExitedWithCode(0),
		testing::AllOf(testing::HasSubstr("LogTestDefault: Warning: first 1\nLogTestDefault: last\n"), testing::Not(testing::HasSubstr("not on stderr"))));
}

TEST(LoggingTest, FatalWritesItsLineAndAborts)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	// Standard error is turned off first to show that a fatal line is written regardless;
	// otherwise the process would die without a reason.
	EXPECT_DEATH(
		{
			HostLog::SetStandardErrorEnabled(false);
			HOST_LOG(LogTestDefault, Fatal, TEXT("cannot go on: %s"), TEXT("reason"));
		},
		"LogTestDefault: Fatal: cannot go on: reason");
	// The expected text is a regular expression, so the plus sign is escaped.
	EXPECT_DEATH(HOST_CHECK(1 + 1 == 3), "LogHost: Fatal: Assertion failed: 1 \\+ 1 == 3");
	EXPECT_DEATH(HOST_CHECKF(false, TEXT("value %d"), 9), "Assertion failed: false .*value 9");
}

TEST(LoggingTest, LinesFromManyThreadsArriveWhole)
{
	FLogCapture Log;
	std::vector<std::thread> Threads;
	for (int32 Thread = 0; Thread < 8; ++Thread)
	{
		Threads.emplace_back([Thread] {
			for (int32 Line = 0; Line < 200; ++Line)
			{
				// Suppressed calls are mixed in so the level check also runs while other threads
				// are logging.
				HOST_LOG(LogTestDefault, Verbose, TEXT("never %d"), Line);
				HOST_LOG(LogTestDefault, Log, TEXT("thread %d line %d end"), Thread, Line);
			}
		});
	}
	for (std::thread& Thread : Threads)
	{
		Thread.join();
	}
	// 8 threads with 200 lines each give 1600, and a line lost or cut before its end would lower
	// the count.
	EXPECT_EQ(Log.Count(TEXT(" end")), 1600);
	EXPECT_EQ(Log.Count(TEXT("thread 7 line 199 end")), 1);
	EXPECT_EQ(Log.Count(TEXT("never")), 0);
}
