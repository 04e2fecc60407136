// A real HTTP server on 127.0.0.1 for tests: answers every request with a status (200 unless set)
// and records what arrived. Starts on a free port in its constructor and stops in its destructor.
//
// Threads: the server answers on its own threads; every operation here may be called from any
// thread. WaitForRequests blocks until enough requests arrived or the timeout passes.
#pragma once

#include "HostCore.h"

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib
{
	class Server;
}

struct FCapturedRequest
{
	std::string Method;
	std::string Path;
	// The raw query text after '?', still percent-encoded.
	std::string RawQuery;
	std::multimap<std::string, std::string> Params;
	std::vector<std::pair<std::string, std::string>> Headers;
	std::string Body;

	std::string Param(const std::string& Name) const;
	std::string Header(const std::string& Name) const;
};

class FLoopbackServer
{
public:
	FLoopbackServer();
	~FLoopbackServer();

	// "http://127.0.0.1:PORT/".
	std::string BaseUrl() const;
	FString BaseUrlText() const { return FString::FromUTF8(BaseUrl().c_str()); }
	int Port() const { return BoundPort; }

	// Status code of every later answer.
	void SetStatus(int Status);
	std::vector<FCapturedRequest> Requests() const;
	size_t RequestCount() const;
	// True once at least Count requests arrived; false when TimeoutSeconds passed first.
	bool WaitForRequests(size_t Count, double TimeoutSeconds = 10.0) const;

private:
	std::unique_ptr<httplib::Server> Server;
	std::thread Thread;
	int BoundPort = 0;
	int Status = 200;
	mutable std::mutex Mutex;
	mutable std::condition_variable Arrived;
	std::vector<FCapturedRequest> Captured;
};
