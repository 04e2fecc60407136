// FLogCapture: records every log line that any category lets through while the object lives, so a
// test can check what was logged. It sits beside the other output devices (standard error keeps
// its lines).
//
// Threads: lines may arrive on any thread; every query may run on any thread at the same time.
#pragma once

#include "HostCore.h"

#include <mutex>

struct FCapturedLogLine
{
	FString Category;
	ELogVerbosity::Type Verbosity;
	FString Message;

	// The standard line form: "Category: Verbosity: message" ("Category: message" for Log).
	FString Text() const { return HostLog::FormatLine(Category, Verbosity, Message); }
};

class FLogCapture : public FOutputDevice
{
public:
	// Starts recording.
	FLogCapture();
	// Stops recording.
	~FLogCapture() override;
	FLogCapture(const FLogCapture&) = delete;
	FLogCapture& operator=(const FLogCapture&) = delete;

	// True when some recorded line (in its standard form) contains Text, case-sensitively.
	bool Contains(const FString& Text) const;
	// How many recorded lines contain Text.
	int32 Count(const FString& Text) const;
	// A copy of every recorded line, oldest first.
	TArray<FCapturedLogLine> Lines() const;
	// The recorded lines in their standard form joined by '\n', for failure messages.
	std::string Dump() const;
	// Forgets what was recorded so far.
	void Clear();

	void Serialize(const TCHAR* Message, ELogVerbosity::Type Verbosity, const FString& Category) override;

private:
	mutable std::mutex Lock;
	TArray<FCapturedLogLine> Recorded;
};
