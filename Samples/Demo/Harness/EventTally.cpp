/*
 * Keeps event counts and session IDs behind one lock, in a state shared between the tally and the
 * callbacks it hands out. Providers count through a callback, other code adds directly, and a
 * child's tally comes in as text lines that its parent reads one at a time. Readers get copies, so
 * no lock is held while they work on them.
 */
#include "EventTally.h"

#include <charconv>

namespace
{
	constexpr const char* RecordedPrefix = "recorded ";
	constexpr const char* SessionPrefix = "session ";

	bool StartsWith(const std::string& Text, const char* Prefix)
	{
		return Text.rfind(Prefix, 0) == 0;
	}
}

FEventTally::FEventTally()
	: State(std::make_shared<FState>())
{
}

IAnalyticsProviderVQ::FOnEventRecorded FEventTally::MakeCounter() const
{
	// Captures the shared state and not this, so the callback stays valid after the tally is
	// destroyed.
	std::shared_ptr<FState> Shared = State;
	return [Shared](const FString& EventName, const TArray<FAnalyticsEventAttribute>&, bool) {
		const std::string Name = EventName.ToUTF8();
		if (Name != "SessionSummary")
		{
			const FScopeLock Guard(Shared->Lock);
			++Shared->Counts[Name];
		}
	};
}

void FEventTally::Add(const std::string& EventName, int64 Count)
{
	const FScopeLock Guard(State->Lock);
	State->Counts[EventName] += Count;
}

void FEventTally::AddSession(const std::string& SessionId)
{
	const FScopeLock Guard(State->Lock);
	State->Sessions.insert(SessionId);
}

void FEventTally::Merge(const FEventTally& Other)
{
	// Copies Other before taking the own lock, so two locks are never held together: tallies
	// merged into each other on two threads cannot deadlock, and merging a tally into itself
	// doubles its counts.
	const std::map<std::string, int64> Counts = Other.GetCounts();
	const std::set<std::string> Sessions = Other.GetSessions();
	const FScopeLock Guard(State->Lock);
	for (const auto& [Name, Count] : Counts)
	{
		State->Counts[Name] += Count;
	}
	State->Sessions.insert(Sessions.begin(), Sessions.end());
}

std::map<std::string, int64> FEventTally::GetCounts() const
{
	const FScopeLock Guard(State->Lock);
	return State->Counts;
}

std::set<std::string> FEventTally::GetSessions() const
{
	const FScopeLock Guard(State->Lock);
	return State->Sessions;
}

std::string FEventTally::ToLines() const
{
	std::string Lines;
	for (const auto& [Name, Count] : GetCounts())
	{
		Lines += RecordedPrefix + std::to_string(Count) + " " + Name + "\n";
	}
	for (const std::string& Session : GetSessions())
	{
		Lines += SessionPrefix + Session + "\n";
	}
	return Lines;
}

// Expects the line without its newline, since everything after the prefix or the count's space is
// taken as it stands. Lines add up: a name read twice gets the sum of both counts.
bool FEventTally::ReadLine(const std::string& Line)
{
	if (StartsWith(Line, SessionPrefix) && Line.size() > std::string(SessionPrefix).size())
	{
		AddSession(Line.substr(std::string(SessionPrefix).size()));
		return true;
	}
	if (!StartsWith(Line, RecordedPrefix))
	{
		return false;
	}
	// "recorded <count> <name>": the name is the rest of the line and may hold spaces.
	const char* Begin = Line.data() + std::string(RecordedPrefix).size();
	const char* End = Line.data() + Line.size();
	int64 Count = 0;
	const auto [Stop, Error] = std::from_chars(Begin, End, Count);
	// "recorded 12 Level Start" stops at the space after 12 and yields the name "Level Start".
	// Refused are a count that is no number or overflows int64, a negative one, "recorded 12" and
	// "recorded 12 " without a name. Testing Stop == End first keeps *Stop within the line.
	if (Error != std::errc() || Stop == End || *Stop != ' ' || Count < 0 || Stop + 1 == End)
	{
		return false;
	}
	Add(std::string(Stop + 1, End), Count);
	return true;
}
