// How the collector's HTTP server runs its connections: a fixed set of worker threads serves at
// most MaxConnections connections at a time, and a connection beyond that goes to one refusal
// thread instead of waiting unseen. On the refusal thread IsRefusingConnection() is true, so the
// request handler answers 503 at once and asks the client to close.
//
// Also: a longer queue of connections waiting to be accepted, and closing a connection without
// answering, for the fault that a collector vanishes mid-request.
//
// Threads: the HTTP server calls enqueue from its accept thread and shutdown from its listening
// thread; the queue's own threads run the connections. shutdown blocks until every accepted
// connection has been served.
#pragma once

#include "CoreTypes.h"

#include <httplib.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class FCollectorTaskQueue final : public httplib::TaskQueue
{
public:
	explicit FCollectorTaskQueue(int32 MaxConnections);
	~FCollectorTaskQueue() override;

	// Hands one accepted connection to a worker, or to the refusal thread when all are busy.
	void enqueue(std::function<void()> Connection) override;
	// Serves what was accepted, then stops and joins every thread.
	void shutdown() override;

	// True on the thread that answers connections over the limit.
	static bool IsRefusingConnection();

private:
	void RunWorker();
	void RunRefusals();

	const int32 MaxConnections;
	std::mutex Lock;
	std::condition_variable Wake;
	std::deque<std::function<void()>> Accepted;
	std::deque<std::function<void()>> Refused;
	// Connections handed to workers and not yet finished.
	int32 Busy = 0;
	bool bShuttingDown = false;
	std::vector<std::thread> Threads;
};

// The HTTP server with a longer accept queue than the library's built-in five, so that a burst of
// clients is not held back by the kernel's connection retries (a second or more each).
class FCollectorHttpServer final : public httplib::Server
{
public:
	// Call after binding and before listening; false when the socket refused.
	bool SetListenBacklog(int32 Backlog);
};

// Ends the server side of the loopback connection between LocalPort (the server's) and
// RemotePort (the client's) without writing anything, so the client sees the connection close
// with no answer. False when no such connection is open in this process.
bool CloseConnectionWithoutAnswer(int32 LocalPort, int32 RemotePort);
