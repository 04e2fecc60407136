// The command line of vq-herd-sim:
//   vq-herd-sim [--children N] [--payloads P] [--events E] [--down-seconds D] [--steady-seconds S]
//               [--live-flush-seconds F] [--budget B] [--retry-after R]
// and, for the children the simulator starts, --child seed|herd --url URL --index I (with the
// values above that the child needs).
//
// Threads: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum class EHerdRole : uint8_t
{
	// The simulator: the collector and the scenarios.
	Simulator,
	// A child that fills its spool: it sends to a port where nothing listens.
	SeedChild,
	// A child that resends its spool and records live events until it is told to stop.
	HerdChild,
	Help,
};

struct FHerdOptions
{
	EHerdRole Role = EHerdRole::Simulator;
	// Child processes, each a provider with a spool of its own.
	int32_t Children = 100;
	// Payloads each child spools before the herd, and events in each.
	int32_t Payloads = 5;
	int32_t Events = 20;
	// How long the collector stays down once the children run, and how long the simulation
	// measures the steady traffic after the backlog drained (seconds).
	double DownSeconds = 15.0;
	double SteadySeconds = 10.0;
	// The children's flush interval for their live events (seconds).
	double LiveFlushSeconds = 5.0;
	// The throttled scenario: requests answered 200 per 100 ms window; the rest get 429 with
	// "Retry-After: R".
	int32_t Budget = 5;
	int32_t RetryAfterSeconds = 5;
	// Children only.
	std::string Url;
	int32_t Index = 0;
};

// Reads Args (without the program name); false with the reason for an unknown option or a value
// out of range.
bool ParseHerdOptions(const std::vector<std::string>& Args, FHerdOptions& Out, std::string& OutError);

// The usage text.
std::string GetHerdUsage();

// The arguments that start a child of Role for child Index, sending to Url.
std::vector<std::string> MakeHerdChildArguments(const FHerdOptions& Options, EHerdRole Role, int32_t Index, const std::string& Url);
