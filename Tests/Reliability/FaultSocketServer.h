// Collectors that fail below HTTP, made from raw sockets on 127.0.0.1: one that accepts and never
// answers, one that answers one byte a second, one that closes in the middle of its answer; and a
// port that refuses connections. Each server counts the connections it accepted and the most it
// held open at once, which bounds what a client had in flight.
//
// Threads: a server serves every connection on one thread of its own, started in the constructor
// and joined in the destructor (which closes every connection). The counters may be read on any
// thread; WaitUntilAllClosed blocks at most its timeout.
#pragma once

#include "HostCore.h"

#include <atomic>
#include <string>
#include <thread>

enum class EFaultBehaviour : uint8
{
	// Reads requests and never writes a byte.
	Silent,
	// Writes a valid answer one byte a second, far slower than any timeout the tests set.
	OneBytePerSecond,
	// Writes the status line, headers announcing a longer body and part of it, then closes.
	CloseMidAnswer,
};

const char* LexToString(EFaultBehaviour Behaviour);

class FFaultSocketServer
{
public:
	explicit FFaultSocketServer(EFaultBehaviour InBehaviour);
	~FFaultSocketServer();
	FFaultSocketServer(const FFaultSocketServer&) = delete;
	FFaultSocketServer& operator=(const FFaultSocketServer&) = delete;

	int32 Port() const { return BoundPort; }
	// "http://127.0.0.1:PORT/".
	FString BaseUrl() const;

	int32 Accepted() const { return AcceptedCount.load(); }
	int32 PeakOpen() const { return PeakOpenCount.load(); }
	int32 Open() const { return OpenCount.load(); }
	// True once every accepted connection has been closed (by the client or by the behaviour);
	// false when TimeoutSeconds of real time passed first.
	bool WaitUntilAllClosed(double TimeoutSeconds) const;

private:
	void Run();

	const EFaultBehaviour Behaviour;
	int ListenSocket = -1;
	int WakePipe[2] = { -1, -1 };
	int32 BoundPort = 0;
	std::atomic<int32> AcceptedCount{ 0 };
	std::atomic<int32> OpenCount{ 0 };
	std::atomic<int32> PeakOpenCount{ 0 };
	std::thread Thread;
};

// A port on 127.0.0.1 where nothing listens, so every connection is refused.
int32 FindRefusingPort();
