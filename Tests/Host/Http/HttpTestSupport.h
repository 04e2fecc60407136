// What the HTTP library's tests share besides the scripted server (FLoopbackServer with a
// handler): a listener that accepts connections but never answers, a port nobody listens on,
// scoped console-variable settings, a completion probe, and a fixture that loads the "HTTP" module
// for each test and unloads it before its servers stop (so they never wait on kept-alive
// connections).
#pragma once

#include "ConsoleManager.h"
#include "DateTime.h"
#include "HostHttp.h"
#include "LoopbackServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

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
	FLoopbackServer& StartServer(FLoopbackServer::FHandler Handler);

private:
	std::vector<std::unique_ptr<FLoopbackServer>> Servers;
};
