/*
 * Drives the global GConfig against real ini files in a temporary directory. A test writes its
 * file and then asks for values; the first lookup reads the file into a cache, and later lookups
 * are answered from there until ClearAll. Values set from code live in that same cache, above
 * those of the file. Because GConfig and the environment variable are shared by the whole process,
 * the fixture resets both around each test.
 */
#include "HostCore.h"
#include "LogCapture.h"
#include "TempDir.h"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>

namespace
{
	// Points VQ_ENGINE_INI at a real file in a temp directory and starts from an empty cache.
	class ConfigTest : public testing::Test
	{
	protected:
		// Engine.ini does not exist yet at this point. A test must call WriteIni before its first
		// lookup, because a file written later is not noticed without ClearAll.
		void SetUp() override
		{
			setenv("VQ_ENGINE_INI", Temp.Native(TEXT("Engine.ini")).c_str(), 1);
			GConfig->ClearAll();
		}
		void TearDown() override
		{
			unsetenv("VQ_ENGINE_INI");
			// Drops values read from this test's file or set in code, so that they do not reach
			// the next test.
			GConfig->ClearAll();
		}
		void WriteIni(const std::string& Content, const TCHAR* Name = TEXT("Engine.ini"))
		{
			// The temporary stream closes at the end of the statement, so the text is in the file
			// before the next lookup. Writing a name again replaces its old content.
			std::ofstream(Temp.Native(Name)) << Content;
		}
		std::vector<std::string> Array(const TCHAR* Section, const TCHAR* Key, const FString& File = GEngineIni)
		{
			// Starts with an entry that no test file holds, so a lookup that failed to empty the
			// array would show up in the result.
			TArray<FString> Values{ TEXT("stale") };
			const int32 Count = GConfig->GetArray(Section, Key, Values, File);
			std::vector<std::string> Result;
			for (const FString& Value : Values)
			{
				Result.push_back(Value.ToUTF8());
			}
			EXPECT_EQ(Count, int32(Result.size()));
			return Result;
		}

		FTempDir Temp;
	};
}

TEST_F(ConfigTest, EngineFileComesFromTheEnvironment)
{
	// Lines with a plus add to a list, while a repeated plain key keeps its last value. Comment
	// signs count only at the start of a line, quotes around a value are removed, and blanks
	// around key and value are trimmed.
	WriteIni(
		"; a comment\n"
		"# another\n"
		"[Analytics]\n"
		"+AllowedUserAgentProjectComments=First\n"
		"+AllowedUserAgentProjectComments=Second; not a comment\n"
		"+AllowedUserAgentProjectComments=\"Quoted, with comma\"\n"
		"Plain=One\n"
		"Plain=Two\n"
		"  Spaced  =  padded value  \n"
		"[AnalyticsProviderVQEventCache]\n"
		"MaximumPayloadSize=2048\n"
		"Flag=True\n");

	using V = std::vector<std::string>;
	EXPECT_EQ(Array(TEXT("Analytics"), TEXT("AllowedUserAgentProjectComments")),
		(V{ "First", "Second; not a comment", "Quoted, with comma" }));
	EXPECT_EQ(Array(TEXT("ANALYTICS"), TEXT("allowedUserAgentProjectComments")).size(), 3u);  // names ignore case
	EXPECT_EQ(Array(TEXT("Analytics"), TEXT("Plain")), V{ "Two" });  // a plain line replaces
	EXPECT_EQ(Array(TEXT("Analytics"), TEXT("AllowedUserAgentPlatformComments")), V{});  // absent: emptied
	EXPECT_EQ(Array(TEXT("Missing"), TEXT("Plain")), V{});

	FString Text;
	EXPECT_TRUE(GConfig->GetString(TEXT("Analytics"), TEXT("Spaced"), Text, GEngineIni));
	EXPECT_EQ(Text.ToUTF8(), "padded value");
	// Reading a key with several values as a single string gives the first one.
	EXPECT_TRUE(GConfig->GetString(TEXT("Analytics"), TEXT("AllowedUserAgentProjectComments"), Text, GEngineIni));
	EXPECT_EQ(Text.ToUTF8(), "First");
	int32 Size = 0;
	EXPECT_TRUE(GConfig->GetInt(TEXT("AnalyticsProviderVQEventCache"), TEXT("MaximumPayloadSize"), Size, GEngineIni));
	EXPECT_EQ(Size, 2048);
	bool bFlag = false;
	EXPECT_TRUE(GConfig->GetBool(TEXT("AnalyticsProviderVQEventCache"), TEXT("Flag"), bFlag, GEngineIni));
	EXPECT_TRUE(bFlag);

	// The file is read once: later edits are seen only after ClearAll.
	WriteIni("[AnalyticsProviderVQEventCache]\nMaximumPayloadSize=4096\n");
	EXPECT_TRUE(GConfig->GetInt(TEXT("AnalyticsProviderVQEventCache"), TEXT("MaximumPayloadSize"), Size, GEngineIni));
	EXPECT_EQ(Size, 2048);
	GConfig->ClearAll();
	EXPECT_TRUE(GConfig->GetInt(TEXT("AnalyticsProviderVQEventCache"), TEXT("MaximumPayloadSize"), Size, GEngineIni));
	EXPECT_EQ(Size, 4096);
}

TEST_F(ConfigTest, ValuesThatAreNotIntegersAreRefusedAndLogged)
{
	WriteIni("[S]\nWord=12abc\nHuge=99999999999\nEmpty=\nNegative=-5\n");
	FLogCapture Log;
	// All four keys are refused, but only the first three are logged: a missing key is no error,
	// while an empty value is.
	for (const TCHAR* Key : { TEXT("Word"), TEXT("Huge"), TEXT("Empty"), TEXT("Absent") })
	{
		int32 Value = 7;
		EXPECT_FALSE(GConfig->GetInt(TEXT("S"), Key, Value, GEngineIni)) << FString(Key).ToUTF8();
		EXPECT_EQ(Value, 7);
	}
	int32 Value = 0;
	EXPECT_TRUE(GConfig->GetInt(TEXT("S"), TEXT("Negative"), Value, GEngineIni));
	EXPECT_EQ(Value, -5);
	EXPECT_EQ(Log.Count(TEXT("is not an integer")), 3) << Log.Dump();
}

TEST_F(ConfigTest, LongLinesAndBrokenLines)
{
	// The value must come back at full length, neither cut nor split into two lines.
	const std::string Long(5000, 'x');
	WriteIni("[S]\nLong=" + Long + "\nthis line has no equals sign\nAfter=kept\n");
	FLogCapture Log;
	FString Text;
	EXPECT_TRUE(GConfig->GetString(TEXT("S"), TEXT("Long"), Text, GEngineIni));
	EXPECT_EQ(Text.ToUTF8(), Long);
	EXPECT_TRUE(GConfig->GetString(TEXT("S"), TEXT("After"), Text, GEngineIni));
	EXPECT_EQ(Text.ToUTF8(), "kept");
	// Lines are counted from 1, section header included: [S] is 1, Long is 2 and the broken line
	// is 3. After is still read, so a broken line does not end the parsing.
	EXPECT_TRUE(Log.Contains(TEXT("line 3 cannot be parsed"))) << Log.Dump();
}

TEST_F(ConfigTest, ValuesSetInCodeSitOverTheFile)
{
	WriteIni("[Analytics]\n+List=FromFile\nOther=kept\n");
	// Set before any lookup has read the file. The array replaces the file's list, giving A and B
	// without FromFile, yet the file's other keys must still be found.
	GConfig->SetArray(TEXT("Analytics"), TEXT("List"), { TEXT("A"), TEXT("B") }, GEngineIni);
	GConfig->SetInt(TEXT("Analytics"), TEXT("Number"), 12, GEngineIni);
	EXPECT_EQ(Array(TEXT("Analytics"), TEXT("List")), (std::vector<std::string>{ "A", "B" }));
	EXPECT_EQ(Array(TEXT("Analytics"), TEXT("Other")), std::vector<std::string>{ "kept" });
	int32 Number = 0;
	EXPECT_TRUE(GConfig->GetInt(TEXT("Analytics"), TEXT("Number"), Number, GEngineIni));
	EXPECT_EQ(Number, 12);

	// Removes the values set in code as well: List falls back to the file, and Number, which the
	// file never had, is gone.
	GConfig->ClearAll();
	EXPECT_EQ(Array(TEXT("Analytics"), TEXT("List")), std::vector<std::string>{ "FromFile" });
	EXPECT_FALSE(GConfig->GetInt(TEXT("Analytics"), TEXT("Number"), Number, GEngineIni));
}

TEST_F(ConfigTest, MissingFilesAndOtherFiles)
{
	FLogCapture Log;
	FString Text;
	EXPECT_FALSE(GConfig->GetString(TEXT("S"), TEXT("K"), Text, GEngineIni));  // Engine.ini not written
	EXPECT_TRUE(Log.Contains(TEXT("Could not read the configuration file"))) << Log.Dump();

	// Forgets the warning of the first half, so that the count of zero below covers only the
	// lookup without an engine file.
	Log.Clear();
	unsetenv("VQ_ENGINE_INI");
	GConfig->ClearAll();
	EXPECT_FALSE(GConfig->GetString(TEXT("S"), TEXT("K"), Text, GEngineIni));
	EXPECT_EQ(Log.Lines().Num(), 0) << Log.Dump();  // no engine file is not a fault

	// Any other name is read as a path.
	WriteIni("[S]\nK=from the other file\n", TEXT("Other.ini"));
	// VQ_ENGINE_INI is still unset here, so a file given by path does not depend on it.
	EXPECT_TRUE(GConfig->GetString(TEXT("S"), TEXT("K"), Text, Temp.File(TEXT("Other.ini"))));
	EXPECT_EQ(Text.ToUTF8(), "from the other file");
}
