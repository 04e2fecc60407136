// What the HTTP library's tests share: a scripted cpp-httplib server on 127.0.0.1 that records
// every request (with the host clock's time of arrival), a listener that accepts connections but
// never answers, a port nobody listens on, scoped console-variable settings, and a fixture that
// loads the "HTTP" module for each test and unloads it before the servers stop (so they never wait
// on kept-alive connections).
#pragma once

#include "ConsoleManager.h"
#include "DateTime.h"
#include "HostHttp.h"

#include <gtest/gtest.h>

#include <atomic>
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

// Orders header names ignoring case, as HTTP compares them.
struct FHeaderNameLess
{
	bool operator()(const std::string& A, const std::string& B) const;
};

struct FSeenRequest
{
	std::string Method;
	std::string Target;
	std::multimap<std::string, std::string, FHeaderNameLess> Headers;
	std::string Body;
	double ArrivedAt = 0.0;

	size_t HeaderCount(const std::string& Name) const;
	std::string Header(const std::string& Name) const;
};

class FHttpTestServer
{
public:
	// Handler gets each request and its index (0 for the first); it fills the response.
	using FHandler = std::function<void(const httplib::Request&, httplib::Response&, size_t Index)>;

	explicit FHttpTestServer(FHandler InHandler);
	~FHttpTestServer();

	int Port() const { return BoundPort; }
	FString Url(const std::string& Path = "/") const;
	std::vector<FSeenRequest> Seen() const;
	size_t Count() const;
	bool WaitForCount(size_t Count, double TimeoutSeconds = 10.0) const;

private:
	std::unique_ptr<httplib::Server> Server;
	std::thread Thread;
	int BoundPort = 0;
	FHandler Handler;
	mutable std::mutex Mutex;
	mutable std::condition_variable Arrived;
	std::vector<FSeenRequest> Requests;
};

// A socket on 127.0.0.1 that is listening, so connections complete, but that never accepts them
// and so never answers.
class FSilentListener
{
public:
	FSilentListener();
	~FSilentListener();
	int Port() const { return BoundPort; }
	FString Url(const std::string& Path = "/") const;

private:
	int Socket = -1;
	int BoundPort = 0;
};

// A port on 127.0.0.1 that refuses connections.
int RefusingPort();

// Sets a console variable for the life of the object, then puts the old value back.
class FScopedSetting
{
public:
	FScopedSetting(const TCHAR* Name, const TCHAR* Value);
	~FScopedSetting();

private:
	IConsoleVariable* Variable;
	FString Previous;
};

// Counts completions of requests and keeps the last one's outcome.
struct FCompletionProbe
{
	std::atomic<int32> Calls{ 0 };
	std::atomic<bool> bOnHttpThread{ false };
	std::atomic<bool> bSucceeded{ false };
	FHttpResponsePtr Response;
	std::mutex Mutex;
	std::condition_variable Done;

	// Binds the probe to Request's completion.
	void Bind(IHttpRequest& Request);
	// True once the completion has run, false when TimeoutSeconds of real time passed first.
	bool Wait(double TimeoutSeconds = 10.0);
	FHttpResponsePtr GetResponse();
};

class FHttpModuleTest : public ::testing::Test
{
protected:
	void SetUp() override;
	void TearDown() override;

	// A server that lives until after the module is unloaded.
	FHttpTestServer& StartServer(FHttpTestServer::FHandler Handler);

private:
	std::vector<std::unique_ptr<FHttpTestServer>> Servers;
};
