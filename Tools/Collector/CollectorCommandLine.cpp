/*
 * Turns the arguments of vq-collector into settings and writes the report of a stored database.
 * ParseCollectorCommandLine walks the arguments once, trying help, the report's own options and
 * --quiet before it looks the name up in the table from Options, whose entries each check a value
 * and store it in the settings. The first error ends the walk with a message, so the output is
 * complete only when the parser returns true. RunCollectorReport works apart from this: it reads
 * the database first and produces output only once that has succeeded.
 */
#include "CollectorCommandLine.h"

#include "CollectorJson.h"
#include "CollectorPage.h"
#include "CollectorReport.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <ostream>

namespace
{
	using FApply = std::function<bool(const std::string& Value, FCollectorSettings& Settings)>;

	// A decimal number within Min..Max, and nothing else.
	template <typename T>
	bool ReadInteger(const std::string& Text, uint64 Min, uint64 Max, T& Out)
	{
		// Parsing into 64 bits and checking the range before the cast keeps a large value from
		// wrapping: 70000 cast to 16 bits would become 4464. Max must therefore fit into T.
		// from_chars accepts no sign or leading space here and reports overflow, and comparing End
		// with the end of the text refuses a tail such as "80a". Out is left alone on failure.
		uint64 Value = 0;
		const auto [End, Error] = std::from_chars(Text.data(), Text.data() + Text.size(), Value);
		if (Text.empty() || Error != std::errc() || End != Text.data() + Text.size() || Value < Min || Value > Max)
		{
			return false;
		}
		Out = T(Value);
		return true;
	}

	bool ReadShare(const std::string& Text, double& Out)
	{
		char* End = nullptr;
		const double Value = std::strtod(Text.c_str(), &End);
		// Empty text needs its own test, since strtod would yield 0 with End at the terminator and
		// pass. The range is written as a negated condition because strtod accepts "nan", for
		// which both comparisons are false.
		if (Text.empty() || *End != '\0' || !(Value >= 0.0 && Value <= 1.0))
		{
			return false;
		}
		Out = Value;
		return true;
	}

	// Expected completes the error message "NAME needs ...", so a bad port reads: --port needs a
	// port 0..65535, not '70000'. Apply returns false for a value it refuses.
	struct FOption
	{
		const char* Name;
		const char* Expected;
		FApply Apply;
	};

	const std::vector<FOption>& Options()
	{
		// Built once and never changed, so the pointers that FindOption returns into it stay
		// valid. The limits appear both in the text and in the ReadInteger call and have to be
		// changed together.
		static const std::vector<FOption> All = {
			{"--port", "a port 0..65535", [](const std::string& V, FCollectorSettings& S) { return ReadInteger(V, 0, 65535, S.Port); }},
			{"--db", "a file path", [](const std::string& V, FCollectorSettings& S) { S.DatabasePath = V; return !V.empty(); }},
			{"--fail-every", "a count", [](const std::string& V, FCollectorSettings& S) { return ReadInteger(V, 0, UINT32_MAX, S.Faults.FailEvery); }},
			{"--fail-status", "a status 200..599", [](const std::string& V, FCollectorSettings& S) { return ReadInteger(V, 200, 599, S.Faults.FailStatus); }},
			{"--fail-share", "a share 0..1", [](const std::string& V, FCollectorSettings& S) { return ReadShare(V, S.Faults.FailShare); }},
			{"--seed", "a number", [](const std::string& V, FCollectorSettings& S) { return ReadInteger(V, 0, UINT32_MAX, S.Faults.Seed); }},
			{"--delay-ms", "milliseconds 0..600000", [](const std::string& V, FCollectorSettings& S) { return ReadInteger(V, 0, 600000, S.Faults.DelayMs); }},
			{"--drop-every", "a count", [](const std::string& V, FCollectorSettings& S) { return ReadInteger(V, 0, UINT32_MAX, S.Faults.DropEvery); }},
			{"--max-body", "bytes, at least 1", [](const std::string& V, FCollectorSettings& S) { return ReadInteger(V, 1, UINT64_MAX, S.MaxBodyBytes); }},
			{"--max-connections", "a count 1..1024", [](const std::string& V, FCollectorSettings& S) { return ReadInteger(V, 1, 1024, S.MaxConnections); }},
			{"--request-timeout", "seconds 1..3600", [](const std::string& V, FCollectorSettings& S) {
				 // The limit of 3600 seconds gives at most 3600000 ms, which fits into 32 bits.
				 // The comparison only turns the assignment into a bool; it holds whenever
				 // ReadInteger has accepted at least 1.
				 uint32 Seconds = 0;
				 return ReadInteger(V, 1, 3600, Seconds) && (S.RequestTimeoutMs = Seconds * 1000) > 0;
			 }},
		};
		return All;
	}

	const FOption* FindOption(const std::string& Name)
	{
		for (const FOption& Option : Options())
		{
			if (Name == Option.Name)
			{
				return &Option;
			}
		}
		return nullptr;
	}

	// The report's own options; false when Arg is none of them.
	bool TakeReportOption(const std::vector<std::string>& Args, size_t& Index, FCollectorCommandLine& Out, std::string& OutError)
	{
		// True means that the argument was recognised, not that it was valid: the caller tells the
		// two apart by OutError, which must be empty on entry because the --json case does not
		// touch it.
		const std::string& Arg = Args[Index];
		if (Arg != "--json" && Arg != "--html" && Arg.rfind("--html=", 0) != 0)
		{
			return false;
		}
		// Any format chosen earlier counts as a conflict, so giving --json twice is refused as
		// well.
		if (Out.ReportFormat != ECollectorReportFormat::Text)
		{
			OutError = "report takes one of --json and --html";
			return true;
		}
		Out.ReportFormat = Arg == "--json" ? ECollectorReportFormat::Json : ECollectorReportFormat::Html;
		if (Out.ReportFormat == ECollectorReportFormat::Html)
		{
			// The separate form advances the caller's Index past the path; the joined form skips
			// the 7 characters of "--html=". A missing path and an empty one both end up as an
			// empty string and share one error.
			Out.HtmlPath = Arg == "--html" ? (Index + 1 < Args.size() ? Args[++Index] : std::string()) : Arg.substr(7);
			OutError = Out.HtmlPath.empty() ? "--html needs a file path" : "";
		}
		return true;
	}
}

bool ParseCollectorCommandLine(const std::vector<std::string>& Args, FCollectorCommandLine& Out, std::string& OutError)
{
	Out = FCollectorCommandLine();
	Out.Settings.bLogRequests = true;
	size_t Index = 0;
	// Recognised only as the first argument; in a later place "report" is looked up as an option
	// and refused as unknown.
	if (!Args.empty() && Args[0] == "report")
	{
		Out.Command = ECollectorCommand::Report;
		// Cleared so that the check after the loop can tell whether --db was given.
		Out.Settings.DatabasePath.clear();
		Index = 1;
	}
	for (; Index < Args.size(); ++Index)
	{
		const std::string& Arg = Args[Index];
		// Help ends the parsing at once, so later arguments are not checked, while an error in an
		// earlier one is reported first. After an option that expects a value, "--help" is taken
		// as that value.
		if (Arg == "--help" || Arg == "-h")
		{
			Out.Command = ECollectorCommand::Help;
			return true;
		}
		if (Out.Command == ECollectorCommand::Report && TakeReportOption(Args, Index, Out, OutError))
		{
			if (!OutError.empty())
			{
				return false;
			}
			continue;
		}
		if (Arg == "--quiet" && Out.Command == ECollectorCommand::Serve)
		{
			Out.Settings.bLogRequests = false;
			continue;
		}
		// Only the first '=' separates, so a value may contain more of them: "--db=a=b" names the
		// file "a=b". Without one, substr takes the whole argument as the name.
		const size_t Equals = Arg.find('=');
		const std::string Name = Arg.substr(0, Equals);
		const FOption* Option = FindOption(Name);
		if (!Option || (Out.Command == ECollectorCommand::Report && Name != "--db"))
		{
			// A known option gets here only in report mode, and so does --quiet, which serving has
			// consumed above; both get the message about what report accepts.
			OutError = Option || Arg == "--quiet" ? "report takes only --db FILE and --json or --html FILE" : "unknown argument '" + Arg + "'";
			return false;
		}
		if (Equals == std::string::npos && Index + 1 >= Args.size())
		{
			OutError = Name + " needs " + Option->Expected;
			return false;
		}
		// Stepping Index here makes the loop skip the value, whatever it looks like.
		const std::string Value = Equals == std::string::npos ? Args[++Index] : Arg.substr(Equals + 1);
		if (!Option->Apply(Value, Out.Settings))
		{
			OutError = Name + " needs " + Option->Expected + ", not '" + Value + "'";
			return false;
		}
	}
	if (Out.Command == ECollectorCommand::Report && Out.Settings.DatabasePath.empty())
	{
		OutError = "report needs --db FILE";
		return false;
	}
	// A report starts no server and could set nothing but the database path, so the checks of the
	// settings as a whole apply to serving only.
	return Out.Command == ECollectorCommand::Report || ValidateCollectorSettings(Out.Settings, OutError);
}

std::string GetCollectorUsage()
{
	// The defaults and limits are plain text here, so a change to the option table or to the
	// defaults in FCollectorSettings has to be repeated by hand.
	return "Usage: vq-collector [OPTIONS]        serve on 127.0.0.1 until SIGINT or SIGTERM\n"
		   "       vq-collector report --db FILE print what a collector database received as text\n"
		   "\n"
		   "  --port N             port to listen on; 0 (the default) picks a free one\n"
		   "  --db FILE            SQLite database to store into (default: in memory)\n"
		   "  --fail-every N       answer every N-th request with the failure status, storing nothing\n"
		   "  --fail-share P       answer a share P (0..1) of the requests with the failure status\n"
		   "  --seed N             seed for --fail-share (default 1)\n"
		   "  --fail-status S      the failure status (default 503)\n"
		   "  --delay-ms D         send every answer D milliseconds late\n"
		   "  --drop-every N       close every N-th request's connection without an answer\n"
		   "  --max-body BYTES     larger request bodies get 413 (default 4194304)\n"
		   "  --max-connections N  connections served at once; more get 503 (default 16)\n"
		   "  --request-timeout S  close a connection whose request has not arrived whole S seconds\n"
		   "                       after its first byte, answering 408 (default 10)\n"
		   "  --quiet              no log line per request\n"
		   "\n"
		   "The page at http://127.0.0.1:PORT/ shows what arrived; /api/sessions and\n"
		   "/api/sessions/ID serve the same as JSON.\n"
		   "\n"
		   "       vq-collector report --db FILE --json       the same data as the JSON endpoints\n"
		   "       vq-collector report --db FILE --html OUT   one HTML file with the page and the data\n";
}

int RunCollectorReport(const std::string& Path, std::ostream& Out, std::ostream& Err, ECollectorReportFormat Format, const std::string& HtmlPath)
{
	FCollectorStore Store;
	std::string Error;
	std::vector<FStoredEvent> Events;
	nlohmann::json Document;
	const bool bText = Format == ECollectorReportFormat::Text;
	// The store is opened first, and then only the data that the format needs is read: events for
	// text, the JSON document for the other two. Whichever step fails leaves its reason in Error.
	if (!Store.Open(Path, true, Error) || (bText ? !Store.ReadEvents(Events, Error) : !FCollectorJson::Everything(Store, {}, Document, Error)))
	{
		Err << "vq-collector: " << Error << "\n";
		return 1;
	}
	if (bText)
	{
		Out << FCollectorReport::Render(Events, Store.CountRepeats());
		return 0;
	}
	if (Format == ECollectorReportFormat::Json)
	{
		Out << FCollectorJson::Dump(Document, 2) << "\n";
		return 0;
	}
	// Opening truncates an existing file, so it comes after the database was read: a failed read
	// leaves an earlier report as it was. Binary mode keeps line ends unchanged on Windows.
	std::ofstream File(HtmlPath, std::ios::binary | std::ios::trunc);
	File << RenderCollectorHtmlReport(Document);
	// Closing flushes the buffer, so the single check below catches a failed open, a failed write
	// and a disk that fills up at the end.
	File.close();
	if (!File)
	{
		Err << "vq-collector: cannot write " << HtmlPath << "\n";
		return 1;
	}
	return 0;
}
