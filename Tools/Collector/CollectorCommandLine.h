// The command line of vq-collector:
//   vq-collector [--port N] [--db FILE] [--fail-every N] [--fail-status S] [--fail-share P]
//                [--seed N] [--delay-ms D] [--drop-every N] [--max-body BYTES] [--max-connections N]
//                [--request-timeout S] [--quiet]
//   vq-collector report --db FILE [--json | --html OUT]
//   vq-collector --help
// Options take their value as the next argument or after '=' (--port=8080).
//
// Threads: pure functions, apart from the output streams the report is written to.
#pragma once

#include "CollectorSettings.h"

#include <iosfwd>
#include <string>
#include <vector>

enum class ECollectorCommand : uint8
{
	Serve,
	Report,
	Help,
};

enum class ECollectorReportFormat : uint8
{
	Text,
	Json,
	Html,
};

struct FCollectorCommandLine
{
	ECollectorCommand Command = ECollectorCommand::Serve;
	// Serving logs a line per request unless --quiet is given.
	FCollectorSettings Settings;
	ECollectorReportFormat ReportFormat = ECollectorReportFormat::Text;
	// Where report --html writes its file.
	std::string HtmlPath;
};

// Reads Args (without the program name). False with the reason for an unknown option, a missing
// or malformed value, or a value out of range.
bool ParseCollectorCommandLine(const std::vector<std::string>& Args, FCollectorCommandLine& Out, std::string& OutError);

// The usage text.
std::string GetCollectorUsage();

// Writes the report of the collector database at Path to Out: as text tables, or as the JSON of
// FCollectorJson::Everything; or as the HTML report into the file HtmlPath. Returns the process
// exit code: 0, or 1 with the reason on Err when the database cannot be read or the file written.
int RunCollectorReport(const std::string& Path, std::ostream& Out, std::ostream& Err, ECollectorReportFormat Format = ECollectorReportFormat::Text,
	const std::string& HtmlPath = std::string());
