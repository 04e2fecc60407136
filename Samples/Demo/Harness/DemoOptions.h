// The command line of vq-demo:
//   vq-demo [--crash | --outage] [--server URL | [--collector PATH] [--db FILE]] [--real-time] [--verbose]
//           [-HOSTSWITCH...]
//   vq-demo --help
// Options take their value as the next argument or after '=' (--server=http://...). Arguments
// with one leading dash (-ANALYTICSUSERID=Alice, -TELEMETRYTESTING) are host switches: they are
// not the demo's, and reach the module through the process command line.
//
// The demo starts itself again for its child processes, with --role and the values that role
// needs (--group, --principal-pid, --store-dir, --spool-dir); those are for the demo's own use.
//
// Threads: pure functions.
#pragma once

#include "HostCore.h"

#include <string>
#include <vector>

enum class EDemoRole : uint8
{
	// The game session: principal, with one subsidiary helper process.
	Game,
	// The crash path: a game killed mid-session, recovered by the next one.
	Crash,
	// The outage path: a game that quits while the collector is down, and the next launch.
	Outage,
	// Child: the helper process of a game session (a subsidiary of its principal).
	Subsidiary,
	// Child: a game session that runs until it is killed.
	CrashedGame,
	// Child: the launch after the outage, which sends what the game before it spooled.
	NextLaunch,
	Help,
};

struct FDemoOptions
{
	EDemoRole Role = EDemoRole::Game;
	// Another collector's base URL; empty starts vq-collector as a process of the run.
	std::string ServerUrl;
	// The collector program the run starts; empty: vq-collector beside this program.
	std::string CollectorPath;
	// The database file of the collector the run starts, kept after it; empty: one of the run's
	// private directory, removed with it.
	std::string DatabasePath;
	// The directory of the session property files; empty makes a private temporary one.
	std::string StoreDir;
	// Child only: the delivery spool root of the run; empty leaves the module's default.
	std::string SpoolDir;
	// Subsidiary only: the process group and the principal's process id.
	std::string GroupId;
	uint32 PrincipalPid = 0;
	bool bVerbose = false;
	// The game loops keep pace with the wall clock (FGameLoop::SetPaced).
	bool bRealTime = false;
	// The host switches, in order, as given.
	std::vector<std::string> HostSwitches;
};

// Reads Args (without the program name). False with the reason for an unknown option, a missing
// or malformed value, or values that do not fit together.
bool ParseDemoOptions(const std::vector<std::string>& Args, FDemoOptions& Out, std::string& OutError);

// The usage text.
std::string GetDemoUsage();

// The process command line for FCommandLine::Set: the host switches joined by spaces, each one
// that holds a space written -NAME="value".
FString MakeHostCommandLine(const std::vector<std::string>& HostSwitches);

// The arguments that start a child process with Options (its role, its values, the verbosity
// and the host switches); ParseDemoOptions reads them back into the same options.
std::vector<std::string> MakeChildArguments(const FDemoOptions& Options);

// "subsidiary", "crashed-game" or "next-launch" for --role.
const char* LexToString(EDemoRole Role);
