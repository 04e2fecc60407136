/*
 * Translates between command lines and FDemoOptions in both directions. ParseDemoOptions walks the
 * arguments, passes options with a value to ApplyValue, and finally lets CheckCombination judge
 * the whole, so the order of options does not matter to those checks. MakeChildArguments writes
 * options back as arguments that the same parser reads in a child process. MakeHostCommandLine
 * joins the single-dash switches, which the parser collects without interpreting them, into one
 * string.
 */
#include "DemoOptions.h"

#include <algorithm>
#include <charconv>

namespace
{
	bool ParseRole(const std::string& Text, EDemoRole& Out)
	{
		// Only the roles meant for child processes can be named with --role; "game" or "crash" is
		// refused here although LexToString knows them.
		for (EDemoRole Role : { EDemoRole::Subsidiary, EDemoRole::CrashedGame, EDemoRole::NextLaunch })
		{
			if (Text == LexToString(Role))
			{
				Out = Role;
				return true;
			}
		}
		return false;
	}

	bool ParsePid(const std::string& Text, uint32& Out)
	{
		const char* End = Text.data() + Text.size();
		const auto [Stop, Error] = std::from_chars(Text.data(), End, Out);
		// The whole text must be a number, so "12x" fails. 0 is refused because PrincipalPid uses
		// it for "not given".
		return Error == std::errc() && Stop == End && Out != 0;
	}

	bool IsUrl(const std::string& Text)
	{
		return Text.rfind("http://", 0) == 0 || Text.rfind("https://", 0) == 0;
	}

	// Applies one option that takes a value; false with the reason when the value does not fit.
	bool ApplyValue(const std::string& Name, const std::string& Value, FDemoOptions& Out, std::string& OutError)
	{
		if (Name == "--server")
		{
			Out.ServerUrl = Value;
			if (!IsUrl(Value))
			{
				OutError = "--server needs an http:// or https:// URL, not '" + Value + "'";
				return false;
			}
			return true;
		}
		// These options differ only in the member they fill, and each takes any text that is not
		// empty.
		const std::pair<const char*, std::string FDemoOptions::*> Texts[] = {
			{ "--db", &FDemoOptions::DatabasePath },
			{ "--collector", &FDemoOptions::CollectorPath },
			{ "--store-dir", &FDemoOptions::StoreDir },
			{ "--spool-dir", &FDemoOptions::SpoolDir },
			{ "--group", &FDemoOptions::GroupId },
		};
		for (const auto& [Option, Member] : Texts)
		{
			if (Name == Option)
			{
				Out.*Member = Value;
				OutError = Value.empty() ? Name + " needs a value" : std::string();
				return !Value.empty();
			}
		}
		if (Name == "--role")
		{
			// The message is written before the value is parsed, so OutError may hold text after a
			// success; it means something only when false is returned.
			OutError = "--role needs 'subsidiary', 'crashed-game' or 'next-launch', not '" + Value + "'";
			return ParseRole(Value, Out.Role);
		}
		// The only option left is --principal-pid.
		OutError = "--principal-pid needs a process id, not '" + Value + "'";
		return ParsePid(Value, Out.PrincipalPid);
	}

	bool CheckCombination(const FDemoOptions& Options, std::string& OutError)
	{
		// A given server means the demo starts no collector, so options describing one would have
		// no effect. With both --db and --collector present, the message names --db.
		if (!Options.ServerUrl.empty() && (!Options.DatabasePath.empty() || !Options.CollectorPath.empty()))
		{
			OutError = std::string(Options.DatabasePath.empty() ? "--collector" : "--db") + " is for the collector the demo starts, so it takes no --server";
			return false;
		}
		// All three are required together; an empty string or a pid of 0 counts as missing.
		if (Options.Role == EDemoRole::Subsidiary && (Options.GroupId.empty() || Options.PrincipalPid == 0 || Options.StoreDir.empty()))
		{
			OutError = "--role subsidiary needs --group, --principal-pid and --store-dir";
			return false;
		}
		const bool bGameChild = Options.Role == EDemoRole::CrashedGame || Options.Role == EDemoRole::NextLaunch;
		if (bGameChild && (Options.ServerUrl.empty() || Options.StoreDir.empty()))
		{
			OutError = std::string("--role ") + LexToString(Options.Role) + " needs --server and --store-dir";
			return false;
		}
		if (Options.Role == EDemoRole::Outage && !Options.ServerUrl.empty())
		{
			OutError = "--outage stops and restarts the collector the demo starts, so it takes no --server";
			return false;
		}
		return true;
	}
}

// These words are also the values of --role: ParseRole compares against them and
// MakeChildArguments writes them, so changing one changes what both sides accept.
const char* LexToString(EDemoRole Role)
{
	switch (Role)
	{
	case EDemoRole::Game: return "game";
	case EDemoRole::Crash: return "crash";
	case EDemoRole::Subsidiary: return "subsidiary";
	case EDemoRole::CrashedGame: return "crashed-game";
	case EDemoRole::Outage: return "outage";
	case EDemoRole::NextLaunch: return "next-launch";
	case EDemoRole::Help: return "help";
	}
	return "unknown";
}

bool ParseDemoOptions(const std::vector<std::string>& Args, FDemoOptions& Out, std::string& OutError)
{
	// Every name here needs a branch in ApplyValue. One without would fall through to its last
	// case and be parsed as a process id.
	static const char* const ValueOptions[] = { "--server", "--db", "--collector", "--store-dir", "--spool-dir", "--role", "--group", "--principal-pid" };
	Out = FDemoOptions();
	bool bHelp = false;
	for (size_t Index = 0; Index < Args.size(); ++Index)
	{
		const std::string& Arg = Args[Index];
		if (Arg.rfind("--", 0) != 0)
		{
			// A lone "-", an empty argument or a plain word is refused; anything else with a
			// single dash is kept for the host.
			if (Arg.size() < 2 || Arg[0] != '-')
			{
				OutError = "unexpected argument '" + Arg + "'";
				return false;
			}
			Out.HostSwitches.push_back(Arg);
			continue;
		}
		const size_t Equals = Arg.find('=');
		// Splits at the first equals sign, so "--db=a=b" gives the value "a=b". Without one,
		// Equals is npos and the name is the whole argument.
		const std::string Name = Arg.substr(0, Equals);
		if (Name == "--help" || Name == "--crash" || Name == "--outage" || Name == "--verbose" || Name == "--real-time")
		{
			Out.bRealTime |= Name == "--real-time";
			bHelp |= Name == "--help";
			// --crash, --outage and --role write the same field, so the last one given wins.
			Out.Role = Name == "--crash" ? EDemoRole::Crash : Name == "--outage" ? EDemoRole::Outage : Out.Role;
			Out.bVerbose |= Name == "--verbose";
			continue;
		}
		if (std::find(std::begin(ValueOptions), std::end(ValueOptions), Name) == std::end(ValueOptions))
		{
			OutError = "unknown option '" + Name + "'";
			return false;
		}
		if (Equals == std::string::npos && Index + 1 >= Args.size())
		{
			OutError = Name + " needs a value";
			return false;
		}
		// The value follows the equals sign or is the next argument, in which case the index moves
		// on so that it is not parsed as an option too.
		const std::string Value = Equals != std::string::npos ? Arg.substr(Equals + 1) : Args[++Index];
		if (!ApplyValue(Name, Value, Out, OutError))
		{
			return false;
		}
	}
	// Help is applied after the loop, so a bad option before or after it is still reported, while
	// the combination checks are skipped.
	if (bHelp)
	{
		Out.Role = EDemoRole::Help;
		return true;
	}
	return CheckCombination(Out, OutError);
}

// The text is kept by hand, separate from the option lists in ParseDemoOptions. It leaves out
// --role, --group, --principal-pid, --store-dir and --spool-dir, which the parser accepts all the
// same.
std::string GetDemoUsage()
{
	return "Usage: vq-demo [--crash | --outage] [--server URL | [--collector PATH] [--db FILE]] [--real-time] [--verbose]\n"
		   "               [-HOSTSWITCH...]\n"
		   "\n"
		   "Plays a simulated game session that records analytics through the AnalyticsVQ module and sends\n"
		   "them to vq-collector, started as a process of its own on a free port; then prints what was\n"
		   "recorded next to what the collector's JSON endpoints say arrived. Exits 1 when anything that\n"
		   "was recorded did not arrive.\n"
		   "\n"
		   "  --crash          the crash path: a game process killed mid-session, whose session summary\n"
		   "                   the next game process sends late (\"DelayedSend\" true)\n"
		   "  --outage         the collector stops mid-session and the game quits before it is\n"
		   "                   back; the next launch, a second process, sends what the game spooled\n"
		   "  --server URL     send to the collector at URL instead of starting one\n"
		   "  --collector PATH the collector program to start (default: vq-collector beside vq-demo)\n"
		   "  --db FILE        the started collector's database, kept after the run (default: a\n"
		   "                   temporary file), e.g. for vq-collector report --html OUT --db FILE\n"
		   "  --real-time      play at the wall clock's pace (60 s of game take 60 s), so that the times\n"
		   "                   the collector derives from the events' ages match the game's own\n"
		   "  --verbose        show the module's log lines down to Log\n"
		   "  -HOSTSWITCH      passed to the module on the command line, e.g. -ANALYTICSUSERID=Alice\n"
		   "  --help           this text\n";
}

FString MakeHostCommandLine(const std::vector<std::string>& HostSwitches)
{
	std::string Line;
	for (const std::string& Switch : HostSwitches)
	{
		if (!Line.empty())
		{
			Line += ' ';
		}
		const size_t Equals = Switch.find('=');
		// Quotes go round the value alone: -ANALYTICSUSERID=Alice Smith becomes
		// -ANALYTICSUSERID="Alice Smith". A switch that has no equals sign or already contains a
		// quote is passed on unchanged.
		const bool bQuote = Switch.find(' ') != std::string::npos && Equals != std::string::npos && Switch.find('"') == std::string::npos;
		Line += bQuote ? Switch.substr(0, Equals + 1) + '"' + Switch.substr(Equals + 1) + '"' : Switch;
	}
	return FString::FromUTF8(Line.c_str());
}

std::vector<std::string> MakeChildArguments(const FDemoOptions& Options)
{
	std::vector<std::string> Args;
	// The same three roles that ParseRole accepts; for the others no --role is written, since the
	// child would refuse it.
	if (Options.Role == EDemoRole::Subsidiary || Options.Role == EDemoRole::CrashedGame || Options.Role == EDemoRole::NextLaunch)
	{
		Args.insert(Args.end(), { "--role", LexToString(Options.Role) });
	}
	// Empty values are left out below, and a pid of 0 becomes empty for that reason. The child
	// runs CheckCombination on the result, so a caller that sets ServerUrl must leave DatabasePath
	// empty.
	const std::pair<const char*, std::string> Values[] = {
		{ "--server", Options.ServerUrl },
		{ "--db", Options.DatabasePath },
		{ "--store-dir", Options.StoreDir },
		{ "--spool-dir", Options.SpoolDir },
		{ "--group", Options.GroupId },
		{ "--principal-pid", Options.PrincipalPid ? std::to_string(Options.PrincipalPid) : std::string() },
	};
	for (const auto& [Name, Value] : Values)
	{
		if (!Value.empty())
		{
			// Name and value go as two arguments, so a value with spaces or equals signs needs no
			// quoting.
			Args.insert(Args.end(), { Name, Value });
		}
	}
	if (Options.bVerbose)
	{
		Args.push_back("--verbose");
	}
	if (Options.bRealTime)
	{
		Args.push_back("--real-time");
	}
	// Each switch stays an argument of its own and unquoted; the child adds quotes when it builds
	// its host command line.
	Args.insert(Args.end(), Options.HostSwitches.begin(), Options.HostSwitches.end());
	return Args;
}
