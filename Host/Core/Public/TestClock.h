// The host's test clock: while one exists, FPlatformTime::Seconds() and FDateTime::UtcNow()
// return its values instead of the real clocks, so tests move time by hand and never sleep.
// Process-wide and one at a time (a second one while the first lives is a fatal caller error);
// the real clocks return when it is destroyed.
//
// Threads: made and destroyed on one thread; its setters may be called on any thread, and every
// thread's clock reads see them.
#pragma once

#include "DateTime.h"

class HOSTCORE_API FHostTestClock
{
public:
	// Takes over both clocks, starting at StartSeconds and StartUtc.
	explicit FHostTestClock(double StartSeconds = 1000.0, FDateTime StartUtc = FDateTime(2021, 1, 1));
	// Gives the clocks back to the system.
	~FHostTestClock();

	FHostTestClock(const FHostTestClock&) = delete;
	FHostTestClock& operator=(const FHostTestClock&) = delete;

	// Moves both clocks by Seconds (may be negative, as a real wall clock can go back).
	void Advance(double Seconds);
	// Sets only the monotonic clock.
	void SetSeconds(double Seconds);
	// Sets only the UTC clock.
	void SetUtc(FDateTime Utc);
	double GetSeconds() const;
	FDateTime GetUtc() const;

	// The test clock's values when one exists; false (Out untouched) when none does.
	static bool TryGetSeconds(double& Out);
	static bool TryGetUtc(FDateTime& Out);
};
