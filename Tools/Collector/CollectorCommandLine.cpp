#include "CollectorCommandLine.h"

#include "CollectorReport.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <ostream>

namespace
{
	using FApply = std::function<bool(const std::string& Value, FCollectorSettings& Settings)>;

	// A decimal number within Min..Max, and nothing else.
	template <typename T>
	bool ReadInteger(const std::string& Text, uint64 Min, uint64 Max, T& Out)
	{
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
		if (Text.empty() || *End != '\0' || !(Value >= 0.0 && Value <= 1.0))
		{
			return false;
		}
		Out = Value;
		return true;
	}

	struct FOption
	{
		const char* Name;
		const char* Expected;
		FApply Apply;
	};

	const std::vector<FOption>& Options()
	{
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
}

bool ParseCollectorCommandLine(const std::vector<std::string>& Args, FCollectorCommandLine& Out, std::string& OutError)
{
	Out = FCollectorCommandLine();
	size_t Index = 0;
	if (!Args.empty() && Args[0] == "report")
	{
		Out.Command = ECollectorCommand::Report;
		Out.Settings.DatabasePath.clear();
		Index = 1;
	}
	for (; Index < Args.size(); ++Index)
	{
		const std::string& Arg = Args[Index];
		if (Arg == "--help" || Arg == "-h")
		{
			Out.Command = ECollectorCommand::Help;
			return true;
		}
		const size_t Equals = Arg.find('=');
		const std::string Name = Arg.substr(0, Equals);
		const FOption* Option = FindOption(Name);
		if (!Option || (Out.Command == ECollectorCommand::Report && Name != "--db"))
		{
			OutError = Option ? "report takes only --db FILE" : "unknown argument '" + Arg + "'";
			return false;
		}
		if (Equals == std::string::npos && Index + 1 >= Args.size())
		{
			OutError = Name + " needs " + Option->Expected;
			return false;
		}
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
	return Out.Command == ECollectorCommand::Report || ValidateCollectorSettings(Out.Settings, OutError);
}

std::string GetCollectorUsage()
{
	return "Usage: vq-collector [OPTIONS]        serve on 127.0.0.1 until SIGINT or SIGTERM\n"
		   "       vq-collector report --db FILE print what a collector database received\n"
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
		   "  --max-connections N  connections served at once; more get 503 (default 16)\n";
}

int RunCollectorReport(const std::string& Path, std::ostream& Out, std::ostream& Err)
{
	FCollectorStore Store;
	std::string Error;
	std::vector<FStoredEvent> Events;
	if (!Store.Open(Path, true, Error) || !Store.ReadEvents(Events, Error))
	{
		Err << "vq-collector: " << Error << "\n";
		return 1;
	}
	Out << FCollectorReport::Render(Events, Store.CountRepeats());
	return 0;
}
