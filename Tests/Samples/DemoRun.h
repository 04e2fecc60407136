// Runs the built vq-demo as a real child process and reads its report back: the rows of recorded
// against received events, the checks, the delivery counters of each provider, the session
// summaries with their attributes, and the verdict. Each run gets a fresh temporary directory as
// TMPDIR (where the demo makes its private directories), as the per-user settings directory and
// as the per-user state directory (the module's default delivery spool), so a test can see that
// the demo left nothing behind, never wrote into the user's settings, and what it spooled where.
// Runs given the same directory share that state directory, as launches of one game would.
//
// Threads: an object belongs to the thread that made it; Run blocks until the demo has ended.
#pragma once

#include "TempDir.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

struct FDemoEventRow
{
	int64 Recorded = 0;
	std::optional<int64> Received;
	std::string Note;
};

struct FDemoSummary
{
	std::string SessionId;
	// Attribute name to its value text, as the report shows it.
	std::map<std::string, std::string> Attributes;
};

struct FDemoResult
{
	int ExitCode = 127;
	std::vector<std::string> Lines;
	std::map<std::string, FDemoEventRow> Events;
	// Each check line, and whether it said ok.
	std::vector<std::pair<std::string, bool>> Checks;
	std::vector<FDemoSummary> Summaries;
	// Provider column ("game", "first launch") to counter row ("failed requests") to value.
	std::map<std::string, std::map<std::string, int64>> Delivery;
	std::string Verdict;

	// The whole output, for failure messages.
	std::string Output() const;
	// The summary of the session whose attribute Name has Value; null when none.
	const FDemoSummary* FindSummary(const std::string& Name, const std::string& Value) const;
	// The first line that begins with Prefix; empty when none.
	std::string FindLine(const std::string& Prefix) const;
	// The counter of that provider; -1 when the report shows none.
	int64 Counter(const std::string& Provider, const std::string& Name) const;
};

class FDemoRun
{
public:
	// Runs vq-demo with Args and reads its report (with bWithErrors, its standard error is read
	// among the lines too). Every run holds the gate that the tests of this tree take around
	// principals, since a principal tries the machine-wide owner lock only once.
	static FDemoResult Run(const std::vector<std::string>& Args, const FTempDir& Dir, bool bWithErrors = false);

	// What the demo left in Dir's TMPDIR and settings directory: paths, empty when nothing.
	static std::vector<std::string> Leftovers(const FTempDir& Dir);
	// The state directory of runs in Dir, and the spool files of the demo's application in it.
	static std::string StateDir(const FTempDir& Dir);
	static std::vector<std::string> DefaultSpoolFiles(const FTempDir& Dir);

	// Parses a report already read (exposed for the run above).
	static void ParseReport(FDemoResult& Result);
};
