// A console reporter that also keeps each benchmark's time per iteration by name (the median
// when the run has repetitions), so that a program can print ratios between its benchmarks once
// they have all run; and the main function's part that every benchmark program shares.
//
// Threads: Google Benchmark calls a reporter on the thread that runs the benchmarks.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

class FBenchmarkTimes : public benchmark::ConsoleReporter
{
public:
	// bCpuTime: keep CPU time per iteration rather than real time.
	explicit FBenchmarkTimes(bool bInCpuTime = false) : bCpuTime(bInCpuTime) {}

	void ReportRuns(const std::vector<Run>& Reports) override
	{
		ConsoleReporter::ReportRuns(Reports);
		// With repetitions the median stands for the benchmark; it comes after the runs.
		for (const Run& Report : Reports)
		{
			const bool bMedian = Report.run_type == Run::RT_Aggregate && Report.aggregate_name == "median";
			if (!Report.error_occurred && (Report.run_type == Run::RT_Iteration || bMedian))
			{
				Times[Report.run_name.str()] = bCpuTime ? Report.GetAdjustedCPUTime() : Report.GetAdjustedRealTime();
			}
		}
	}

	// The time of the benchmark run named Name; 0 when it did not run.
	double Find(const std::string& Name) const
	{
		const auto It = Times.find(Name);
		return It == Times.end() ? 0.0 : It->second;
	}

private:
	const bool bCpuTime;
	std::map<std::string, double> Times;
};

// Parses the benchmark flags, runs the benchmarks selected into Reporter and shuts down; returns
// main's exit code (1 for an unknown flag).
inline int RunBenchmarks(int argc, char** argv, benchmark::BenchmarkReporter& Reporter)
{
	benchmark::Initialize(&argc, argv);
	if (benchmark::ReportUnrecognizedArguments(argc, argv))
	{
		return 1;
	}
	benchmark::RunSpecifiedBenchmarks(&Reporter);
	benchmark::Shutdown();
	return 0;
}
