// The guide's example programs run as a game would run them, each against a collector on
// 127.0.0.1, and checked by what reached it; and the code blocks of docs/*.md that name an
// example region checked against that region, so the guide cannot drift from code that runs.
#include "ChildProcess.h"
#include "LoopbackServer.h"
#include "TempDir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using nlohmann::ordered_json;

namespace
{
	struct FArrivedEvent
	{
		FCapturedRequest Request;
		ordered_json Event;
	};

	// Every event of every request that reached Server, in arrival order.
	std::vector<FArrivedEvent> EventsOf(const FLoopbackServer& Server)
	{
		std::vector<FArrivedEvent> Events;
		for (const FCapturedRequest& Request : Server.Requests())
		{
			const ordered_json Payload = ordered_json::parse(Request.Body);
			for (const ordered_json& Event : Payload["Events"])
			{
				Events.push_back({ Request, Event });
			}
		}
		return Events;
	}

	std::vector<std::string> NamesOf(const std::vector<FArrivedEvent>& Events)
	{
		std::vector<std::string> Names;
		for (const FArrivedEvent& Arrived : Events)
		{
			Names.push_back(Arrived.Event["EventName"].get<std::string>());
		}
		return Names;
	}

	const FArrivedEvent* Find(const std::vector<FArrivedEvent>& Events, const std::string& Name, const std::string& Key = {}, const std::string& Value = {})
	{
		for (const FArrivedEvent& Arrived : Events)
		{
			if (Arrived.Event["EventName"] == Name && (Key.empty() || Arrived.Event.value(Key, std::string()) == Value))
			{
				return &Arrived;
			}
		}
		return nullptr;
	}

	int RunExample(const char* Name, const TArray<FString>& Args)
	{
		FChildProcess Child(FString(TEXT("docs-example-")) + FString::FromUTF8(Name), Args);
		return Child.Wait();
	}

	std::string ReadFile(const std::filesystem::path& Path)
	{
		std::ifstream In(Path);
		std::stringstream Text;
		Text << In.rdbuf();
		return Text.str();
	}

	// The lines of Text without their common leading tabs, and without trailing blanks.
	std::string Dedent(const std::vector<std::string>& Lines)
	{
		size_t Common = std::string::npos;
		for (const std::string& Line : Lines)
		{
			if (Line.find_first_not_of("\t ") != std::string::npos)
			{
				Common = std::min(Common, Line.find_first_not_of('\t'));
			}
		}
		std::string Out;
		for (const std::string& Line : Lines)
		{
			const std::string Body = Line.size() > Common ? Line.substr(Common) : std::string();
			Out += Body.substr(0, Body.find_last_not_of(" \t") + 1) + "\n";
		}
		return Out;
	}

	// The region "// docs:<Region>" ... "// docs:end" of an example file; empty when it has none.
	std::string ExampleRegion(const std::string& File, const std::string& Region)
	{
		std::istringstream In(ReadFile(std::filesystem::path(AVQ_DOCS_DIR) / "examples" / File));
		std::vector<std::string> Lines;
		bool bInside = false;
		for (std::string Line; std::getline(In, Line);)
		{
			const std::string Marker = Line.substr(Line.find_first_not_of('\t') == std::string::npos ? 0 : Line.find_first_not_of('\t'));
			if (bInside && Marker == "// docs:end")
			{
				return Dedent(Lines);
			}
			if (bInside)
			{
				Lines.push_back(Line);
			}
			bInside = bInside || Marker == "// docs:" + Region;
		}
		return std::string();
	}
}

TEST(DocsExamplesTest, FirstEventsDeliversEveryEventInOrder)
{
	FLoopbackServer Server;
	ASSERT_EQ(RunExample("FirstEvents", { Server.BaseUrlText() }), 0);
	const std::vector<FArrivedEvent> Events = EventsOf(Server);
	EXPECT_EQ(NamesOf(Events), (std::vector<std::string>{ "SessionStart", "LevelStart", "Progression", "ChunkStreamed", "ChunkStreamed",
		"ChunkStreamed", "ChunkStreamed", "ChunkStreamed", "SessionEnd" }));
	for (int Chunk = 0; Chunk < 5 && Events.size() == 9; ++Chunk)
	{
		EXPECT_EQ(Events[3 + Chunk].Event["Chunk"], Chunk);
	}
	ASSERT_FALSE(Events.empty());
	EXPECT_EQ(Events[1].Event["Map"], "forest");
	EXPECT_EQ(Events[0].Request.Param("AppID"), "MyGame.Dev");
	EXPECT_EQ(Events[0].Request.Param("AppVersion"), "1.4.2");
	EXPECT_EQ(Events[0].Request.Param("UserID"), "player-0042");
}

TEST(DocsExamplesTest, FlowTimingsReportsFlowsAndSubFlows)
{
	FLoopbackServer Server;
	ASSERT_EQ(RunExample("FlowTimings", { Server.BaseUrlText() }), 0);
	const std::vector<FArrivedEvent> Events = EventsOf(Server);
	const FArrivedEvent* Load = Find(Events, "Flow", "FlowName", "LevelLoad");
	ASSERT_NE(Load, nullptr);
	EXPECT_EQ(Load->Event["Success"], true);
	EXPECT_EQ(Load->Event["Map"], "forest");
	EXPECT_TRUE(Load->Event.contains("Geometry") && Load->Event.contains("ShaderCompile")) << Load->Event.dump();
	const FArrivedEvent* Shaders = Find(Events, "SubFlow", "SubFlowName", "ShaderCompile");
	ASSERT_NE(Shaders, nullptr);
	EXPECT_EQ(Shaders->Event["FlowGUID"], Load->Event["FlowGUID"]);
	EXPECT_EQ(Shaders->Event["Shaders"], 128);

	// Left open, the match ends with the session: its round as a success, the match as a failure.
	const FArrivedEvent* Match = Find(Events, "Flow", "FlowName", "Match");
	const FArrivedEvent* Round = Find(Events, "SubFlow", "SubFlowName", "Round");
	ASSERT_TRUE(Match && Round);
	EXPECT_EQ(Match->Event["Success"], false);
	EXPECT_EQ(Round->Event["Success"], true);
	EXPECT_NE(Find(Events, "SessionEnd"), nullptr);
}

TEST(DocsExamplesTest, SessionSummaryMergesBothProcessesIntoOneEvent)
{
	FLoopbackServer Server;
	FTempDir Stores;
	ASSERT_EQ(RunExample("SessionSummary", { Server.BaseUrlText(), Stores.Path() }), 0);
	const std::vector<FArrivedEvent> Events = EventsOf(Server);
	const std::vector<std::string> Names = NamesOf(Events);
	ASSERT_EQ(std::count(Names.begin(), Names.end(), "SessionSummary"), 1);
	const FArrivedEvent& Summary = *Find(Events, "SessionSummary");
	EXPECT_EQ(Summary.Event["Map"], "forest");
	EXPECT_EQ(Summary.Event["ShaderJobsDone"], 12);
	EXPECT_EQ(Summary.Event["ShutdownType"], "Shutdown");
	EXPECT_EQ(Summary.Event["SentFrom"], "MyGame");
	EXPECT_EQ(Summary.Event["DelayedSend"], false);
	EXPECT_FALSE(Summary.Event.contains("MissingDataFrom")) << Summary.Event.dump();
	EXPECT_EQ(Summary.Request.Param("UserID"), "player-0042");
	EXPECT_EQ(Summary.Request.Param("SessionID"), Events[0].Request.Param("SessionID"));

	// The summary's files are gone; what may stay is the file naming the owner of orphan groups.
	for (const auto& Entry : std::filesystem::directory_iterator(Stores.Native()))
	{
		EXPECT_EQ(Entry.path().filename().string().find('_'), std::string::npos) << Entry.path();
	}
}

// A code block of the guide that follows "<!-- example: File.cpp Region -->" shows that region
// of the example file, as it is there (up to its common indentation).
TEST(DocsExamplesTest, TheGuideShowsTheExamplesCode)
{
	const std::string Opening = "<!-- example: ", Closing = " -->";
	int32 Checked = 0;
	for (const auto& Entry : std::filesystem::directory_iterator(AVQ_DOCS_DIR))
	{
		if (Entry.path().extension() != ".md")
		{
			continue;
		}
		std::istringstream In(ReadFile(Entry.path()));
		for (std::string Line; std::getline(In, Line);)
		{
			if (Line.rfind(Opening, 0) != 0 || Line.size() < Opening.size() + Closing.size()
				|| Line.compare(Line.size() - Closing.size(), Closing.size(), Closing) != 0)
			{
				continue;
			}
			// "File.cpp Region"
			const std::string Names = Line.substr(Opening.size(), Line.size() - Opening.size() - Closing.size());
			const std::string File = Names.substr(0, Names.find(' '));
			const std::string Region = Names.find(' ') == std::string::npos ? std::string() : Names.substr(Names.find(' ') + 1);
			std::string Fence;
			std::getline(In, Fence);
			ASSERT_EQ(Fence, "```cpp") << Entry.path() << ": " << File << " " << Region;
			std::vector<std::string> Shown;
			for (std::string Code; std::getline(In, Code) && Code != "```";)
			{
				Shown.push_back(Code);
			}
			const std::string Expected = ExampleRegion(File, Region);
			EXPECT_FALSE(Expected.empty()) << File << " has no region " << Region;
			EXPECT_EQ(Dedent(Shown), Expected) << Entry.path() << ": " << File << " " << Region;
			++Checked;
		}
	}
	// Markers that no longer read as such would leave the guide unchecked.
	EXPECT_GT(Checked, 0);
}
