/*
 * Reduces the arrivals of a finished run to figures and renders them as text. ComputeHerdFigures
 * splits the run at the drain: CountWindows counts the requests per window from UpAt to the drain,
 * then again from a second after it to EndAt. RenderHerdRun prints those figures with a timeline
 * taken straight from the arrivals, and RenderHerdComparison sets the runs side by side. Arrival
 * times are seconds on the run's own clock, so UpAt is subtracted wherever a figure counts from
 * the collector's coming up.
 */
#include "HerdReport.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

namespace
{
	constexpr double Window = 0.1;
	// Seconds of the per-second timeline shown after the collector came up, at most.
	constexpr int32_t TimelineSeconds = 100;

	// Pattern must take exactly one double. Text past 63 characters is cut off by snprintf.
	std::string Format(const char* Pattern, double Value)
	{
		char Text[64];
		std::snprintf(Text, sizeof(Text), Pattern, Value);
		return Text;
	}

	// Arrivals per 100 ms window over [From, To), every window present (empty ones as 0).
	std::vector<std::pair<int32_t, int32_t>> CountWindows(const FHerdRun& Run, double From, double To)
	{
		// Windows lie on multiples of 0.1 s of the run's clock, not on From, so the first and last
		// may be covered only in part. From 15.03 to 15.28 gives First 150 and Last 153, three
		// windows, and an arrival at 15.12 falls into index 1.
		const int64_t First = int64_t(std::floor(From / Window));
		const int64_t Last = int64_t(std::ceil(To / Window));
		// A range that ends before it starts gives no windows instead of a huge size.
		std::vector<std::pair<int32_t, int32_t>> Windows(size_t(std::max<int64_t>(Last - First, 0)));
		for (const FHerdArrival& Arrival : Run.Arrivals)
		{
			const int64_t Index = int64_t(std::floor(Arrival.Seconds / Window)) - First;
			if (Arrival.Seconds >= From && Arrival.Seconds < To && Index >= 0 && Index < int64_t(Windows.size()))
			{
				++Windows[size_t(Index)].first;
				// The first number counts all arrivals, the second those answered 200.
				Windows[size_t(Index)].second += Arrival.Status == 200 ? 1 : 0;
			}
		}
		return Windows;
	}

	std::string RenderTimeline(const FHerdRun& Run)
	{
		std::map<int32_t, std::pair<int32_t, int32_t>> PerSecond;
		for (const FHerdArrival& Arrival : Run.Arrivals)
		{
			// With UpAt 15.0 an arrival at 17.4 belongs to second 2. The floor makes arrivals
			// before UpAt negative, so the test below drops them instead of counting them in
			// second 0.
			const int32_t Second = int32_t(std::floor(Arrival.Seconds - Run.UpAt));
			if (Second >= 0 && Second < TimelineSeconds && Arrival.Seconds < Run.EndAt)
			{
				++PerSecond[Second].first;
				PerSecond[Second].second += Arrival.Status == 429 ? 1 : 0;
			}
		}
		// Only whole seconds are shown: 34.7 s between UpAt and EndAt gives 34 cells, in three
		// rows of ten and one of four.
		const int32_t Shown = std::min(TimelineSeconds, int32_t(std::floor(Run.EndAt - Run.UpAt)));
		std::string Out = "  requests per second after the collector came up (of them answered 429):\n";
		for (int32_t Row = 0; Row < Shown; Row += 10)
		{
			Out += "   ";
			for (int32_t Second = Row; Second < std::min(Row + 10, Shown); ++Second)
			{
				// Indexing the map adds a zero pair for a second without requests, so quiet
				// seconds still get a cell.
				const auto [All, Refused] = PerSecond[Second];
				char Cell[32];
				std::snprintf(Cell, sizeof(Cell), " %3d:%4d(%d)", Second, All, Refused);
				Out += Cell;
			}
			Out += "\n";
		}
		return Out;
	}
}

FHerdFigures ComputeHerdFigures(const FHerdRun& Run)
{
	FHerdFigures Figures;
	for (const FHerdArrival& Arrival : Run.Arrivals)
	{
		// Requests that arrive from EndAt on, while the children are being stopped, do not count
		// as answers of the run.
		Figures.Answered200 += Arrival.Status == 200 && Arrival.Seconds < Run.EndAt ? 1 : 0;
		Figures.Answered429 += Arrival.Status == 429 && Arrival.Seconds < Run.EndAt ? 1 : 0;
		Figures.BacklogRequests += Arrival.Status == 200 && Arrival.bBacklog ? 1 : 0;
	}
	Figures.SeededSeconds = Run.SeededStoredAt >= 0.0 ? Run.SeededStoredAt - Run.UpAt : -1.0;
	// Without a drain the peak and mean cover all the time up to EndAt, while DrainSeconds stays
	// negative to mark that the drain never finished.
	const double DrainEnd = Run.DrainedAt >= 0.0 ? Run.DrainedAt : Run.EndAt;
	Figures.DrainSeconds = Run.DrainedAt >= 0.0 ? Run.DrainedAt - Run.UpAt : -1.0;
	const auto Drain = CountWindows(Run, Run.UpAt, DrainEnd);
	int64_t Sum = 0;
	for (size_t Index = 0; Index < Drain.size(); ++Index)
	{
		Sum += Drain[Index].first;
		Figures.PeakAccepted = std::max(Figures.PeakAccepted, Drain[Index].second);
		// The strict comparison keeps the earliest window when several share the peak.
		if (Drain[Index].first > Figures.PeakOffered)
		{
			Figures.PeakOffered = Drain[Index].first;
			// The start of the peak window, relative to UpAt. With UpAt 15.03 and index 2 it is
			// 15.2 - 15.03 = 0.17 s; for index 0 it can be slightly negative, as that window may
			// begin before UpAt.
			Figures.PeakOfferedAt = (std::floor(Run.UpAt / Window) + double(Index)) * Window - Run.UpAt;
		}
	}
	Figures.MeanOffered = Drain.empty() ? 0.0 : double(Sum) / double(Drain.size());
	// The second left out keeps the tail of the drain from raising the steady rate. Without a
	// drain the range starts after EndAt, so there are no windows and the steady figures stay 0.
	const auto Steady = CountWindows(Run, DrainEnd + 1.0, Run.EndAt);
	Sum = 0;
	for (const auto& [All, Accepted] : Steady)
	{
		Sum += All;
		Figures.SteadyPeak = std::max(Figures.SteadyPeak, All);
	}
	Figures.SteadyMean = Steady.empty() ? 0.0 : double(Sum) / double(Steady.size());
	Figures.SteadySpan = double(Steady.size()) * Window;
	return Figures;
}

std::string RenderHerdRun(const FHerdOptions& Options, const FHerdRun& Run, const FHerdFigures& Figures)
{
	std::string Out = "\n" + Run.Name + "\n";
	Out += "  children " + std::to_string(Run.ChildrenStarted) + ", each spooling " + std::to_string(Options.Payloads) + " payloads of "
		+ std::to_string(Options.Events) + " events before the herd (" + std::to_string(Run.SeedFailures) + " seed children failed)\n";
	Out += "  the collector was down for the first " + Format("%.1f", Run.UpAt) + " s of the herd, then up"
		+ (Run.Budget > 0 ? ", answering " + std::to_string(Run.Budget) + " requests per 100 ms window and 429 with Retry-After: "
				+ std::to_string(Options.RetryAfterSeconds) + " past that"
						  : std::string(", answering every request")) + "\n";
	Out += Figures.DrainSeconds >= 0.0 ? "  time to drain the backlog (" + std::to_string(Figures.BacklogRequests) + " requests answered 200): "
			+ Format("%.1f", Figures.DrainSeconds) + " s after the collector came up; the spooled events were all stored after "
			+ Format("%.1f", Figures.SeededSeconds) + " s\n"
									   : std::string("  the backlog did not drain within the limit\n");
	// Ten windows make a second, hence the factor 10 for the rate per second.
	Out += "  while draining, requests per 100 ms window: peak " + std::to_string(Figures.PeakOffered) + " (" + std::to_string(Figures.PeakOffered * 10)
		+ "/s) at +" + Format("%.1f", Figures.PeakOfferedAt) + " s, mean " + Format("%.2f", Figures.MeanOffered) + "; answered 200: peak "
		+ std::to_string(Figures.PeakAccepted) + "\n";
	Out += "  steady after the drain (" + Format("%.1f", Figures.SteadySpan) + " s, from a second after it): mean " + Format("%.2f", Figures.SteadyMean) + " per window ("
		+ Format("%.1f", Figures.SteadyMean * 10.0) + "/s), peak " + std::to_string(Figures.SteadyPeak) + "\n";
	// A steady mean of 0 prints 0.0x instead of dividing by zero. A peak of 40 against a mean of
	// 2.0 prints 20.0x.
	Out += "  peak while draining / steady mean: " + Format("%.1f", Figures.SteadyMean > 0.0 ? Figures.PeakOffered / Figures.SteadyMean : 0.0) + "x\n";
	Out += "  answers: " + std::to_string(Figures.Answered200) + " x 200, " + std::to_string(Figures.Answered429) + " x 429\n";
	const FHerdChildTotals& C = Run.Children;
	Out += "  the children (" + std::to_string(C.Reported) + " reported): delivered " + std::to_string(C.Delivered) + " events, resent "
		+ std::to_string(C.Resent) + ", failed requests " + std::to_string(C.Failed) + ", retried " + std::to_string(C.Retried) + ", dropped "
		+ std::to_string(C.Dropped) + ", duplicate risks " + std::to_string(C.DuplicateRisks) + "\n";
	return Out + RenderTimeline(Run);
}

std::string RenderHerdComparison(const std::vector<FHerdRun>& Runs, const std::vector<FHerdFigures>& Figures)
{
	std::string Out = "\nSummary (requests per 100 ms window)\n";
	for (size_t Index = 0; Index < Runs.size(); ++Index)
	{
		// The two vectors run in parallel: Figures needs an entry for each run, in the same order.
		const FHerdFigures& F = Figures[Index];
		Out += "  " + Runs[Index].Name + ": peak " + std::to_string(F.PeakOffered) + " while draining against a steady "
			+ Format("%.2f", F.SteadyMean) + "; drained in " + Format("%.1f", F.DrainSeconds) + " s; " + std::to_string(F.Answered429) + " x 429\n";
	}
	return Out;
}
