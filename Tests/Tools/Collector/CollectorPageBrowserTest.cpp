// The collector's page in a real browser: Browser/page_test.py drives Debian's headless Chromium
// against a vq-collector program and against the file of its HTML report. The script's lines are
// passed through, so the test's output names the screenshot it saved under the build directory.
#include "ChildProcess.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>

namespace
{
	constexpr int SkipCode = 77;

	// Runs the script in Mode; its exit code, with every line it printed in Output.
	int RunPageScript(const char* Mode, std::string& Output)
	{
		const std::filesystem::path Script = std::filesystem::path(__FILE__).parent_path() / "Browser" / "page_test.py";
		const std::filesystem::path Collector = FChildProcess::ExecutablePath(TEXT("vq-collector")).ToUTF8();
		const std::filesystem::path OutDir = Collector.parent_path().parent_path() / "BrowserTests";
		FChildProcess Runner(TEXT("/usr/bin/python3"), {FString::FromUTF8(Script.c_str()), FString::FromUTF8(Mode), FString::FromUTF8(Collector.c_str()),
			FString::FromUTF8(OutDir.c_str())});
		FString Line;
		while (Runner.ReadLine(Line, 90.0))
		{
			Output += Line.ToUTF8() + "\n";
		}
		return Runner.Wait();
	}

	void CheckPage(const char* Mode)
	{
		if (!std::filesystem::exists("/usr/bin/python3"))
		{
			GTEST_SKIP() << "no /usr/bin/python3 to drive the browser";
		}
		std::string Output;
		const int Code = RunPageScript(Mode, Output);
		std::cout << Output;
		if (Code == SkipCode)
		{
			GTEST_SKIP() << Output;
		}
		EXPECT_EQ(Code, 0) << Output;
		EXPECT_NE(Output.find("every check passed"), std::string::npos) << Output;
		EXPECT_NE(Output.find("screenshot: "), std::string::npos) << Output;
	}
}

TEST(CollectorPageBrowserTest, ServedPageShowsSessionsFlowsSummaryAndUntrustedTextAsText)
{
	CheckPage("served");
}

// What a person sees after a demo run: its session with the count of events that arrived, its
// flows as bars in proportion to their times, and its summary.
TEST(CollectorPageBrowserTest, PageOfADemoRunShowsItsSessionFlowsAndSummary)
{
	CheckPage("demo");
}

TEST(CollectorPageBrowserTest, HtmlReportFileShowsTheSameWithItsDataEmbeddedSafely)
{
	CheckPage("report");
}
