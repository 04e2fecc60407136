// How the collector's HTTP server runs its connections: a fixed set of worker threads serves at
// most MaxConnections connections at a time, and a connection beyond that goes to one refusal
// thread instead of waiting unseen. On the refusal thread IsRefusingConnection() is true, so the
// request handler answers 503 at once and asks the client to close.
//
// Also: the HTTP server itself, which reads each request against a deadline of its own.
//
// Threads: the HTTP server calls enqueue from its accept thread and shutdown from its listening
// thread; the queue's own threads run the connections. shutdown blocks until every accepted
// connection has been served.
#pragma once

#include "CoreTypes.h"
#include "HostMutex.h"

#include <httplib.h>

#include <condition_variable>
#include <deque>
#include <chrono>
#include <functional>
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
	FMutex Lock;
	std::condition_variable Wake;
	std::deque<std::function<void()>> Accepted GUARDED_BY(Lock);
	std::deque<std::function<void()>> Refused GUARDED_BY(Lock);
	// Connections handed to workers and not yet finished.
	int32 Busy GUARDED_BY(Lock) = 0;
	bool bShuttingDown GUARDED_BY(Lock) = false;
	std::vector<std::thread> Threads;
};

// The HTTP server with a longer accept queue than the library's built-in five, so that a burst of
// clients is not held back by the kernel's connection retries (a second or more each), and with
// its own reading of each connection: a request has RequestTimeout from its first byte to arrive
// whole (the library's own limit is per read, so a byte every few seconds would hold a connection
// for ever). On the thread that serves a connection, the handlers can close it without an answer
// and learn whether its request ran out of time.
class FCollectorHttpServer final : public httplib::Server
{
public:
	// OnTimedOut(ClientPort) runs on the connection's thread after a request ran out of time.
	FCollectorHttpServer(std::chrono::milliseconds InRequestTimeout, std::function<void(int32)> InOnTimedOut);

	// Call after binding and before listening; false when the socket refused.
	bool SetListenBacklog(int32 Backlog);

	// On a handler's thread: ends the connection being served without writing anything, so the
	// client sees it close with no answer. False when no connection is served on this thread.
	static bool CloseConnectionWithoutAnswer();
	// On a handler's thread: true when the request being answered did not arrive whole in time.
	static bool HasRequestTimedOut();

private:
	bool process_and_close_socket(socket_t Socket) override;
	// Waits up to the keep-alive time for the next request's first byte; false when none came or
	// the server stops.
	bool WaitForRequest(socket_t Socket) const;

	const std::chrono::milliseconds RequestTimeout;
	const std::function<void(int32)> OnTimedOut;
};
