/*
 * Turns the command line into an FHerdOptions, and builds the command line that a child process
 * parses again with the same code. ParseHerdOptions walks the arguments in pairs and hands each to
 * Apply, which finds the field through tables of member pointers and leaves the range checks to
 * ReadInt and ReadSeconds. MakeHerdChildArguments writes names that Apply must know, so a name
 * changed on one side has to change on the other.
 */
#include "HerdOptions.h"

#include <charconv>
#include <cstdlib>

namespace
{
	// The whole text must be one number: "12x" reads as 12 but End stops at the x, and "+5" fails
	// because from_chars takes no plus sign. Out changes only on success.
	bool ReadInt(const std::string& Text, int32_t Min, int32_t Max, int32_t& Out)
	{
		int32_t Value = 0;
		const auto [End, Error] = std::from_chars(Text.data(), Text.data() + Text.size(), Value);
		if (Text.empty() || Error != std::errc() || End != Text.data() + Text.size() || Value < Min || Value > Max)
		{
			return false;
		}
		Out = Value;
		return true;
	}

	bool ReadSeconds(const std::string& Text, double Min, double Max, double& Out)
	{
		char* End = nullptr;
		const double Value = std::strtod(Text.c_str(), &End);
		// The negated range test also rejects "nan", which strtod accepts: every comparison with
		// NaN is false.
		if (Text.empty() || *End != '\0' || !(Value >= Min && Value <= Max))
		{
			return false;
		}
		Out = Value;
		return true;
	}

	// Applies one option with its value; false when the value does not fit or the name is unknown.
	bool Apply(const std::string& Name, const std::string& Value, FHerdOptions& Out)
	{
		if (Name == "--child")
		{
			Out.Role = Value == "seed" ? EHerdRole::SeedChild : Value == "herd" ? EHerdRole::HerdChild : EHerdRole::Help;
			return Out.Role != EHerdRole::Help;
		}
		if (Name == "--url")
		{
			Out.Url = Value;
			return Value.rfind("http://127.0.0.1:", 0) == 0;
		}
		const std::pair<const char*, int32_t FHerdOptions::*> Ints[] = {
			{ "--children", &FHerdOptions::Children }, { "--payloads", &FHerdOptions::Payloads }, { "--events", &FHerdOptions::Events },
			{ "--budget", &FHerdOptions::Budget }, { "--retry-after", &FHerdOptions::RetryAfterSeconds }, { "--index", &FHerdOptions::Index },
		};
		for (const auto& [Option, Member] : Ints)
		{
			if (Name == Option)
			{
				// The index starts at 0 and the counts at 1, so "--index 0" passes while
				// "--payloads 0" fails.
				return ReadInt(Value, Name == "--index" ? 0 : 1, Name == "--children" ? 500 : 1000, Out.*Member);
			}
		}
		const std::pair<const char*, double FHerdOptions::*> Times[] = {
			{ "--down-seconds", &FHerdOptions::DownSeconds }, { "--steady-seconds", &FHerdOptions::SteadySeconds },
			{ "--live-flush-seconds", &FHerdOptions::LiveFlushSeconds },
		};
		for (const auto& [Option, Member] : Times)
		{
			if (Name == Option)
			{
				return ReadSeconds(Value, 0.5, 300.0, Out.*Member);
			}
		}
		return false;
	}
}

bool ParseHerdOptions(const std::vector<std::string>& Args, FHerdOptions& Out, std::string& OutError)
{
	// An absent option keeps its default, and one given twice keeps the last value.
	Out = FHerdOptions();
	// Every option but --help takes the argument after it as its value.
	for (size_t Index = 0; Index < Args.size(); Index += 2)
	{
		// Help counts only where a name is expected: in "--children --help" it is the value, and
		// ReadInt rejects it.
		if (Args[Index] == "--help")
		{
			Out.Role = EHerdRole::Help;
			return true;
		}
		if (Index + 1 >= Args.size())
		{
			OutError = Args[Index] + " needs a value (or is unknown)";
			return false;
		}
		if (!Apply(Args[Index], Args[Index + 1], Out))
		{
			OutError = "bad option or value: " + Args[Index] + " " + Args[Index + 1];
			return false;
		}
	}
	if (Out.Role != EHerdRole::Simulator && Out.Url.empty())
	{
		OutError = "--child needs --url";
		return false;
	}
	return true;
}

std::string GetHerdUsage()
{
	return "Usage: vq-herd-sim [--children N] [--payloads P] [--events E] [--down-seconds D]\n"
		   "                   [--steady-seconds S] [--live-flush-seconds F] [--budget B] [--retry-after R]\n"
		   "\n"
		   "Starts N child processes (default 100), each a provider whose delivery spool holds P payloads\n"
		   "(default 5) of E events (default 20), against a collector on 127.0.0.1 that is down for D s\n"
		   "(default 15) and then up, and prints the requests per 100 ms window while the backlog drains\n"
		   "against the steady rate of the children's live events (flushed every F s, default 5) measured\n"
		   "for S s (default 10) after it. Runs twice: a collector that answers everything, then one that\n"
		   "answers at most B requests per window (default 5) and the rest 429 with Retry-After R (default 5).\n";
}

std::vector<std::string> MakeHerdChildArguments(const FHerdOptions& Options, EHerdRole Role, int32_t Index, const std::string& Url)
{
	// to_string writes a double with six decimals, so 5.0 travels as "5.000000", which ReadSeconds
	// accepts.
	return {
		"--child", Role == EHerdRole::SeedChild ? "seed" : "herd", "--url", Url, "--index", std::to_string(Index),
		"--payloads", std::to_string(Options.Payloads), "--events", std::to_string(Options.Events),
		"--live-flush-seconds", std::to_string(Options.LiveFlushSeconds),
	};
}
