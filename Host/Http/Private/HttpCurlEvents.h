// The worker's libcurl multi handle, driven by socket events. libcurl tells us which sockets it
// waits on and for what, and when its next timeout falls due; an epoll set watches those sockets
// and an eventfd that other threads write to wake the worker. Only a socket that is ready, or a
// transfer whose timeout is due, is handed to libcurl, so a transfer waiting for its server costs
// nothing while others move (polling every transfer on each round costs a system call each).
//
// Threads: Wake on any thread; everything else on the worker thread (and the destructor once no
// other thread can call Wake).
#pragma once

#include <chrono>

typedef void CURL;
typedef void CURLM;

class FHttpCurlEvents
{
public:
	FHttpCurlEvents() = default;
	~FHttpCurlEvents();
	FHttpCurlEvents(const FHttpCurlEvents&) = delete;
	FHttpCurlEvents& operator=(const FHttpCurlEvents&) = delete;

	// Makes the multi handle, the epoll set and the wake-up. False (and a log line) when one fails.
	bool Init();

	// Hands a configured easy handle to libcurl; false when libcurl will not take it.
	bool Add(CURL* Easy);
	// Takes an easy handle back from libcurl, finished or not.
	void Remove(CURL* Easy);
	// Lets libcurl run the transfers whose timeout is due (a transfer just added is due at once).
	void RunDue();
	// Waits up to MaxWaitMs (0: only looks), less when libcurl's timeout falls due sooner, until a
	// watched socket is ready or Wake is called; then hands each ready socket to libcurl.
	void Wait(int MaxWaitMs);
	// Ends the current Wait, or makes the next one return at once.
	void Wake();
	// The next transfer that has ended and its CURLcode; false when there is none.
	bool NextDone(CURL*& Easy, int& CurlCode);

private:
	using FClock = std::chrono::steady_clock;

	// libcurl's socket and timer callbacks (curl_socket_t is an int on this platform).
	static int OnSocket(CURL* Easy, int Socket, int What, void* User, void* SocketData);
	static int OnTimer(CURLM* Multi, long TimeoutMs, void* User);
	void Watch(int Socket, int What, bool bWatched);

	CURLM* Multi = nullptr;
	int Epoll = -1;
	int WakeFd = -1;
	// When libcurl wants RunDue to run next; max() when it wants no timeout.
	FClock::time_point Due = FClock::time_point::max();
};
