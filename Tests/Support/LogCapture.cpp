/*
 * Registers the object with the host log for its whole lifetime and keeps each delivered line as
 * its parts behind one mutex. The queries build the standard text form only when asked, so a
 * search also matches the category and verbosity.
 */
#include "LogCapture.h"

FLogCapture::FLogCapture()
{
	HostLog::AddOutputDevice(this);
}

FLogCapture::~FLogCapture()
{
	HostLog::RemoveOutputDevice(this);
}

bool FLogCapture::Contains(const FString& Text) const
{
	return Count(Text) > 0;
}

int32 FLogCapture::Count(const FString& Text) const
{
	std::lock_guard Guard(Lock);
	int32 Found = 0;
	for (const FCapturedLogLine& Line : Recorded)
	{
		// A line counts once, however often Text occurs in it.
		if (Line.Text().Contains(Text, ESearchCase::CaseSensitive))
		{
			++Found;
		}
	}
	return Found;
}

TArray<FCapturedLogLine> FLogCapture::Lines() const
{
	std::lock_guard Guard(Lock);
	// The copy is made before Guard releases the lock.
	return Recorded;
}

std::string FLogCapture::Dump() const
{
	std::lock_guard Guard(Lock);
	std::string Result;
	for (const FCapturedLogLine& Line : Recorded)
	{
		Result += Line.Text().ToUTF8() + "\n";
	}
	return Result;
}

void FLogCapture::Clear()
{
	std::lock_guard Guard(Lock);
	Recorded.Reset();
}

void FLogCapture::Serialize(const TCHAR* Message, ELogVerbosity::Type Verbosity, const FString& Category)
{
	std::lock_guard Guard(Lock);
	Recorded.Add(FCapturedLogLine{ Category, Verbosity, FString(Message) });
}
