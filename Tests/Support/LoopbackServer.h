// A real HTTP server on 127.0.0.1 for tests: records every request that arrives (with the host
// clock's time of arrival) and answers it, by default with a status (200 unless set), or as a
// handler that the test gives says. Starts on a free port in its constructor and stops in its
// destructor.
//
// Threads: the server answers on its own threads, where the handler runs; every operation here may
// be called from any thread. WaitForRequests blocks until enough requests arrived or the timeout
// passes.
#pragma once

#include "HostCore.h"

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib
{
	class Server;
	struct Request;
	struct Response;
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
	// The path and query as the request line carried them.
	std::string Target;
	// FPlatformTime::Seconds() when the request arrived.
	double ArrivedAt = 0.0;

	std::string Param(const std::string& Name) const;
	// The first header of that name (compared ignoring case); empty when none arrived.
	std::string Header(const std::string& Name) const;
	size_t HeaderCount(const std::string& Name) const;
};

class FLoopbackServer
{
public:
	// Fills the answer to a request; Index is the request's place in arrival order (0 for the
	// first). Runs on a server thread after the request has been recorded.
	using FHandler = std::function<void(const httplib::Request&, httplib::Response&, size_t Index)>;

	// Answers "ok" with the status set by SetStatus, and closes the connection.
	FLoopbackServer();
	// Answers as InHandler says; an empty one answers as above.
	explicit FLoopbackServer(FHandler InHandler);
	~FLoopbackServer();

	// "http://127.0.0.1:PORT/".
	std::string BaseUrl() const;
	FString BaseUrlText() const { return FString::FromUTF8(BaseUrl().c_str()); }
	// "http://127.0.0.1:PORT" followed by Path.
	FString Url(const std::string& Path = "/") const;
	int Port() const { return BoundPort; }

	// Status code of every later answer of the default handler.
	void SetStatus(int Status);
	std::vector<FCapturedRequest> Requests() const;
	size_t RequestCount() const;
	// True once at least Count requests arrived; false when TimeoutSeconds passed first.
	bool WaitForRequests(size_t Count, double TimeoutSeconds = 10.0) const;

private:
	static void AnswerWithStatus(httplib::Response& Response, int Answer);

	std::unique_ptr<httplib::Server> Server;
	std::thread Thread;
	int BoundPort = 0;
	int Status = 200;
	FHandler Handler;
	mutable std::mutex Mutex;
	mutable std::condition_variable Arrived;
	std::vector<FCapturedRequest> Captured;
};
