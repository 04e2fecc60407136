/*
 * Drives one scenario from empty spools to a filled FHerdRun. Seed and the herd loop give child
 * Index the same StateDir, which is how a herd child comes to the spool its seed child left. One
 * Epoch, taken after the seeding, is shared with the collector, so that its arrival times and
 * UpAt, DrainedAt and EndAt can be compared. The order matters: seed, reset, start the herd, bring
 * the collector up, wait, stop the children, take the arrivals.
 */
#include "HerdScenario.h"

#include "HerdChild.h"

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <system_error>
#include <thread>

namespace
{
	using FClock = std::chrono::steady_clock;
	using FProcesses = std::vector<std::unique_ptr<FHerdProcess>>;

	// Bounds how many seed processes run at once; with 120 children the last batch holds indexes
	// 100 to 119.
	constexpr int32_t SeedBatch = 25;
	// Bounds on the waits, so that the simulation always ends.
	constexpr double DrainLimitSeconds = 180.0;
	constexpr double ChildEndSeconds = 20.0;
	// Backlog is done once no request of it came for this long.
	constexpr double QuietSeconds = 3.0;
	// A fresh live payload's oldest event is at most a flush interval old, and a little more.
	constexpr double StaleMarginSeconds = 2.0;

	std::string MakeRoot()
	{
		const char* TmpDir = std::getenv("TMPDIR");
		// mkdtemp replaces the X characters in place, so the template must be a writable string. A
		// TMPDIR that is not an absolute path is passed over for /tmp.
		std::string Template = std::string(TmpDir && TmpDir[0] == '/' ? TmpDir : "/tmp") + "/vq-herd-XXXXXX";
		return mkdtemp(Template.data()) ? Template : std::string();
	}

	std::string StateDir(const std::string& Root, int32_t Index)
	{
		return Root + "/child-" + std::to_string(Index);
	}

	// The value of "name=" in a child's stats line; 0 when absent.
	int64_t Field(const std::string& Line, const std::string& Name)
	{
		// The leading space makes the name match whole, not as the end of a longer one. The 2
		// added below skips that space and the equals sign: for " failed=3" the number starts 8
		// characters after At.
		const size_t At = Line.find(" " + Name + "=");
		int64_t Value = 0;
		if (At != std::string::npos)
		{
			const char* Begin = Line.data() + At + Name.size() + 2;
			std::from_chars(Begin, Line.data() + Line.size(), Value);
		}
		return Value;
	}

	void AddStats(const std::string& Line, FHerdChildTotals& Totals)
	{
		// A child without a stats line adds nothing and is not counted in Reported.
		if (Line.rfind("stats ", 0) != 0)
		{
			return;
		}
		++Totals.Reported;
		Totals.Delivered += Field(Line, "delivered");
		Totals.Resent += Field(Line, "resent");
		Totals.Failed += Field(Line, "failed");
		Totals.Retried += Field(Line, "retried");
		Totals.Dropped += Field(Line, "dropped");
		Totals.DuplicateRisks += Field(Line, "risks");
	}

	// Runs the seed children in batches; returns how many did not spool everything.
	int32_t Seed(const FHerdOptions& Options, const std::string& Root, const std::string& Url)
	{
		int32_t Failures = 0;
		for (int32_t First = 0; First < Options.Children; First += SeedBatch)
		{
			FProcesses Batch;
			for (int32_t Index = First; Index < std::min(First + SeedBatch, Options.Children); ++Index)
			{
				Batch.push_back(std::make_unique<FHerdProcess>(MakeHerdChildArguments(Options, EHerdRole::SeedChild, Index, Url), StateDir(Root, Index)));
			}
			for (const std::unique_ptr<FHerdProcess>& Child : Batch)
			{
				// Starts at -1, so a child counts as failed unless an exit code of 0 is stored
				// here.
				int ExitCode = -1;
				Child->Finish(ChildEndSeconds, ExitCode);
				Failures += ExitCode == 0 ? 0 : 1;
			}
		}
		return Failures;
	}

	double SecondsSince(FClock::time_point Epoch)
	{
		return std::chrono::duration<double>(FClock::now() - Epoch).count();
	}

	// Waits until the backlog drained, or the bound passes: notes when the seeded events were all
	// stored and when the last backlog request was answered 200.
	void WaitForDrain(const FHerdCollector& Collector, FClock::time_point Epoch, FHerdRun& Run)
	{
		while (SecondsSince(Epoch) < Run.UpAt + DrainLimitSeconds)
		{
			if (Run.SeededStoredAt < 0.0 && Collector.GetSeededEventsStored() >= Run.SeededEvents)
			{
				Run.SeededStoredAt = SecondsSince(Epoch);
			}
			// Quiet alone is not enough: children told to retry after 5 s may all be silent for
			// longer than 3 s while seeded events are still missing.
			if (Run.SeededStoredAt >= 0.0 && SecondsSince(Epoch) - Collector.GetLastBacklogArrival() >= QuietSeconds)
			{
				// Takes the time of the last accepted request, not the current time, so the quiet
				// wait does not lengthen the drain.
				Run.DrainedAt = Collector.GetLastBacklogAccepted();
				return;
			}
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
		}
	}
}

FHerdRun RunHerdScenario(const FHerdOptions& Options, FHerdCollector& Collector, const std::string& Name, int32_t Budget)
{
	FHerdRun Run;
	Run.Name = Name;
	Run.Budget = Budget;
	// With the defaults 100 * 5 * 20 = 10000 events, the number WaitForDrain waits for.
	Run.SeededEvents = int64_t(Options.Children) * Options.Payloads * Options.Events;
	const std::string Root = MakeRoot();
	if (Root.empty())
	{
		std::cerr << "vq-herd-sim: no temporary directory\n";
		return Run;
	}
	std::cout << "vq-herd-sim: " << Name << ": filling " << Options.Children << " spools against " << Collector.GetUrl() << " (down)" << std::endl;
	Run.SeedFailures = Seed(Options, Root, Collector.GetUrl());

	const FClock::time_point Epoch = FClock::now();
	// With the default flush interval of 5 s the collector gets 7 s as its age limit for live
	// events.
	Collector.Reset(Epoch, Options.LiveFlushSeconds + StaleMarginSeconds);
	FProcesses Herd;
	for (int32_t Index = 0; Index < Options.Children; ++Index)
	{
		Herd.push_back(std::make_unique<FHerdProcess>(MakeHerdChildArguments(Options, EHerdRole::HerdChild, Index, Collector.GetUrl()), StateDir(Root, Index)));
		Run.ChildrenStarted += Herd.back()->IsStarted() ? 1 : 0;
	}
	// Sleeping until a point after Epoch, not for a duration, makes the time spent starting the
	// children part of the down time.
	std::this_thread::sleep_until(Epoch + std::chrono::duration_cast<FClock::duration>(std::chrono::duration<double>(Options.DownSeconds)));
	std::string Error;
	if (!Collector.Up(Budget, Options.RetryAfterSeconds, Error))
	{
		std::cerr << "vq-herd-sim: " << Error << "\n";
	}
	Run.UpAt = SecondsSince(Epoch);
	std::cout << "vq-herd-sim: " << Name << ": " << Run.ChildrenStarted << " children started; the collector is up at " << Run.UpAt << " s" << std::endl;
	WaitForDrain(Collector, Epoch, Run);
	// The quiet wait adds to the steady span of the report: a drain at 40 s is noticed at about
	// 43, EndAt is then about 53, and the span runs from 41 to 53.
	std::this_thread::sleep_for(std::chrono::duration<double>(Options.SteadySeconds));
	Run.EndAt = SecondsSince(Epoch);

	// All children are told to stop before the first is waited for, so they shut down side by side
	// rather than one after another.
	for (const std::unique_ptr<FHerdProcess>& Child : Herd)
	{
		Child->Terminate();
	}
	for (const std::unique_ptr<FHerdProcess>& Child : Herd)
	{
		int ExitCode = -1;
		AddStats(Child->Finish(ChildEndSeconds, ExitCode), Run.Children);
	}
	// Down comes before the arrivals are copied, and leaves the collector down for the seeding of
	// the next scenario.
	Collector.Down();
	Run.Arrivals = Collector.GetArrivals();
	std::error_code Ignored;
	// The overload with an error code does not throw on a file system error, so a failed cleanup
	// does not lose the run.
	std::filesystem::remove_all(Root, Ignored);
	return Run;
}
