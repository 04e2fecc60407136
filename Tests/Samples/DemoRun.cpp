/*
 * Runs the demo program in a child process, collects its printed lines and turns the report among
 * them into a result that tests can query. Parsing goes line by line: the current section decides
 * which row parser sees a line, and lines that do not fit its pattern are passed over. The
 * directory helpers look into the places Run hands to the child through its environment, so they
 * are of use only after a run with the same test directory.
 */
#include "DemoRun.h"

#include "ChildProcess.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <system_error>

namespace
{
	enum class ESection : uint8
	{
		None,
		Events,
		Checks,
		Delivery,
		Summaries,
	};

	ESection SectionOf(const std::string& Line, ESection Current)
	{
		if (Line == "Recorded by the demo and received by the collector")
		{
			return ESection::Events;
		}
		if (Line == "Checks")
		{
			return ESection::Checks;
		}
		if (Line == "Session summaries")
		{
			return ESection::Summaries;
		}
		if (Line == "Delivery counters of the demo's providers")
		{
			return ESection::Delivery;
		}
		// An unindented line that is no known title ends the section; an indented or empty line
		// stays in it. Rows must therefore be indented to be parsed at all.
		return !Line.empty() && Line[0] != ' ' ? ESection::None : Current;
	}

	void ParseEventRow(const std::string& Line, FDemoResult& Result)
	{
		// Columns are parted by two spaces or more, so a name may hold single ones: "  Level Start
		// 3   2  late" gives "Level Start", 3, 2 and "late". Rows without a number, such as
		// headings, do not match.
		static const std::regex Row(R"(^  (.+?)\s{2,}(\d+)(?:\s{2,}(\d+))?(?:\s{2,}(.+))?$)");
		std::smatch Match;
		if (std::regex_match(Line, Match, Row))
		{
			FDemoEventRow& Event = Result.Events[Match[1].str()];
			Event.Recorded = std::stoll(Match[2].str());
			// A missing second number stays distinct from a received count of 0.
			Event.Received = Match[3].matched ? std::optional<int64>(std::stoll(Match[3].str())) : std::nullopt;
			Event.Note = Match[4].str();
		}
	}

	void ParseCheck(const std::string& Line, FDemoResult& Result)
	{
		static const std::regex Check(R"(^  (ok|FAILED)\s+(.+)$)");
		std::smatch Match;
		if (std::regex_match(Line, Match, Check))
		{
			Result.Checks.emplace_back(Match[2].str(), Match[1].str() == "ok");
		}
	}

	// The cells of a table row: text parted by two spaces or more.
	std::vector<std::string> SplitCells(const std::string& Line)
	{
		std::vector<std::string> Cells;
		for (size_t At = Line.find_first_not_of(' '); At != std::string::npos;)
		{
			const size_t Gap = Line.find("  ", At);
			Cells.push_back(Line.substr(At, Gap == std::string::npos ? std::string::npos : Gap - At));
			// Spaces at the end of a line give npos here and end the loop without adding an empty
			// cell.
			At = Gap == std::string::npos ? Gap : Line.find_first_not_of(' ', Gap);
		}
		return Cells;
	}

	// The header row names the providers; each row after the rule is a counter.
	void ParseDeliveryLine(const std::string& Line, std::vector<std::string>& Providers, FDemoResult& Result)
	{
		// Drops the section title itself, which also arrives here, as well as blank lines,
		// bracketed notes and the rule. What remains has at least one cell, which front() below
		// relies on.
		if (Line.rfind("  ", 0) != 0 || Line.find_first_not_of(' ') == std::string::npos || Line.rfind("  (", 0) == 0 || Line.rfind("  -", 0) == 0)
		{
			return;
		}
		const std::vector<std::string> Cells = SplitCells(Line);
		if (Cells.front() == "Counter")
		{
			Providers.assign(Cells.begin() + 1, Cells.end());
			return;
		}
		// Cell 0 is the counter's name, so cell 1 belongs to provider 0. Cells beyond the known
		// providers are ignored, and rows before the header store nothing.
		for (size_t Index = 1; Index < Cells.size() && Index <= Providers.size(); ++Index)
		{
			Result.Delivery[Providers[Index - 1]][Cells.front()] = std::stoll(Cells[Index]);
		}
	}

	void ParseSummaryLine(const std::string& Line, FDemoResult& Result)
	{
		static const std::regex Head(R"(^  \d+\. session (\S+) of .*$)");
		static const std::regex Attribute(R"(^    (\S+)\s{2,}(.*?)\s{2,}(string|number|bool|null|other)$)");
		std::smatch Match;
		// The indent tells the two kinds apart: two spaces and a number open a summary, four
		// spaces add an attribute to the latest one. An attribute before the first summary is
		// dropped.
		if (std::regex_match(Line, Match, Head))
		{
			Result.Summaries.push_back({ Match[1].str(), {} });
		}
		else if (!Result.Summaries.empty() && std::regex_match(Line, Match, Attribute))
		{
			Result.Summaries.back().Attributes[Match[1].str()] = Match[2].str();
		}
	}

	void ListRecursively(const std::filesystem::path& Dir, std::vector<std::string>& Out)
	{
		std::error_code Error;
		// With the error code a missing directory ends the loop at once instead of throwing.
		for (std::filesystem::recursive_directory_iterator It(Dir, Error), End; !Error && It != End; It.increment(Error))
		{
			Out.push_back(It->path().string());
		}
	}
}

std::string FDemoResult::Output() const
{
	std::string Text;
	for (const std::string& Line : Lines)
	{
		Text += Line + "\n";
	}
	return Text;
}

const FDemoSummary* FDemoResult::FindSummary(const std::string& Name, const std::string& Value) const
{
	for (const FDemoSummary& Summary : Summaries)
	{
		const auto Found = Summary.Attributes.find(Name);
		if (Found != Summary.Attributes.end() && Found->second == Value)
		{
			// The pointer leads into Summaries, so it holds only while the result lives and that
			// list is unchanged.
			return &Summary;
		}
	}
	return nullptr;
}

int64 FDemoResult::Counter(const std::string& Provider, const std::string& Name) const
{
	const auto Column = Delivery.find(Provider);
	if (Column == Delivery.end())
	{
		// -1 stands for an unknown provider or counter, which keeps it apart from a counter that
		// is 0.
		return -1;
	}
	const auto Found = Column->second.find(Name);
	return Found != Column->second.end() ? Found->second : -1;
}

std::string FDemoResult::FindLine(const std::string& Prefix) const
{
	for (const std::string& Line : Lines)
	{
		if (Line.rfind(Prefix, 0) == 0)
		{
			return Line;
		}
	}
	return std::string();
}

FDemoResult FDemoRun::Run(const std::vector<std::string>& Args, const FTempDir& Dir, bool bWithErrors)
{
	// Only tmp is made here. The config directory is left for the demo to create, so its existence
	// afterwards is a finding.
	std::filesystem::create_directory(Dir.Native(TEXT("tmp")));
	const FString Program = FChildProcess::ExecutablePath(TEXT("vq-demo"));
	TArray<FString> ChildArgs;
	if (bWithErrors)
	{
		// The shell takes Program as $0 and the arguments added below as "$@". Because of exec the
		// demo replaces the shell, so the exit code is its own.
		ChildArgs = { TEXT("-c"), TEXT("exec \"$0\" \"$@\" 2>&1"), Program };
	}
	for (const std::string& Arg : Args)
	{
		ChildArgs.Add(FString::FromUTF8(Arg.c_str()));
	}
	const TArray<FString> Env{ FString(TEXT("TMPDIR=")) + Dir.File(TEXT("tmp")), FString(TEXT("XDG_CONFIG_HOME=")) + Dir.File(TEXT("config")),
		FString(TEXT("XDG_STATE_HOME=")) + Dir.File(TEXT("state")) };

	// The name is the one the summary tests' gate uses, so the demo never runs beside a test that
	// makes principals. It is held until Run returns, after the child has ended.
	const FUnixSystemWideCriticalSection Gate(TEXT("AnalyticsVQTests_SummaryOwnerGate"), FTimespan::FromSeconds(110.0));
	EXPECT_TRUE(Gate.IsValid());
	FChildProcess Demo(bWithErrors ? FString(TEXT("/bin/sh")) : Program, ChildArgs, Env);
	EXPECT_TRUE(Demo.IsStarted());
	FDemoResult Result;
	FString Line;
	// The 60 seconds apply to each line, not to the whole run.
	while (Demo.ReadLine(Line, 60.0))
	{
		Result.Lines.push_back(Line.ToUTF8());
	}
	Result.ExitCode = Demo.Wait();
	ParseReport(Result);
	return Result;
}

void FDemoRun::ParseReport(FDemoResult& Result)
{
	ESection Section = ESection::None;
	std::vector<std::string> Providers;
	for (const std::string& Line : Result.Lines)
	{
		Section = SectionOf(Line, Section);
		switch (Section)
		{
		case ESection::Events: ParseEventRow(Line, Result); break;
		case ESection::Checks: ParseCheck(Line, Result); break;
		case ESection::Delivery: ParseDeliveryLine(Line, Providers, Result); break;
		case ESection::Summaries: ParseSummaryLine(Line, Result); break;
		case ESection::None: break;
		}
		// Checked in whatever section is current; if several lines match, the last one stays.
		if (Line.rfind("Result: ", 0) == 0)
		{
			Result.Verdict = Line;
		}
	}
}

std::vector<std::string> FDemoRun::Leftovers(const FTempDir& Dir)
{
	std::vector<std::string> Found;
	ListRecursively(Dir.Native(TEXT("tmp")), Found);
	// Here the directory itself is reported, even when empty. The state directory is not searched,
	// since spool files may stay there.
	if (std::filesystem::exists(Dir.Native(TEXT("config"))))
	{
		Found.push_back(Dir.Native(TEXT("config")));
	}
	return Found;
}

std::string FDemoRun::StateDir(const FTempDir& Dir)
{
	return Dir.Native(TEXT("state"));
}

std::vector<std::string> FDemoRun::DefaultSpoolFiles(const FTempDir& Dir)
{
	std::vector<std::string> Files;
	std::error_code Error;
	for (std::filesystem::directory_iterator It(StateDir(Dir) + "/AnalyticsVQ/Delivery/VQDemo", Error), End; !Error && It != End; It.increment(Error))
	{
		if (It->path().extension() == ".vqspool")
		{
			Files.push_back(It->path().string());
		}
	}
	return Files;
}
