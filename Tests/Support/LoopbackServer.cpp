#include "LoopbackServer.h"

#include <httplib.h>

#include <chrono>

std::string FCapturedRequest::Param(const std::string& Name) const
{
	auto It = Params.find(Name);
	return It == Params.end() ? std::string() : It->second;
}

std::string FCapturedRequest::Header(const std::string& Name) const
{
	for (const auto& [Key, Value] : Headers)
	{
		if (FString::FromUTF8(Key.c_str()) == FString::FromUTF8(Name.c_str()))
		{
			return Value;
		}
	}
	return std::string();
}

FLoopbackServer::FLoopbackServer() : Server(std::make_unique<httplib::Server>())
{
	Server->set_tcp_nodelay(true);
	Server->set_keep_alive_max_count(1000);
	// Idle kept-alive connections would hold the server's stop for the whole timeout.
	Server->set_keep_alive_timeout(1);
	auto Handler = [this](const httplib::Request& Request, httplib::Response& Response) {
		FCapturedRequest Copy;
		Copy.Method = Request.method;
		Copy.Path = Request.path;
		const size_t Question = Request.target.find('?');
		Copy.RawQuery = Question == std::string::npos ? std::string() : Request.target.substr(Question + 1);
		Copy.Params.insert(Request.params.begin(), Request.params.end());
		Copy.Headers.assign(Request.headers.begin(), Request.headers.end());
		Copy.Body = Request.body;
		int Answer = 200;
		{
			std::lock_guard Guard(Mutex);
			Captured.push_back(std::move(Copy));
			Answer = Status;
		}
		Arrived.notify_all();
		Response.status = Answer;
		// Clients close after each answer, so stopping the server never waits for idle connections.
		Response.set_header("Connection", "close");
		Response.set_content("ok", "text/plain");
	};
	Server->Get(".*", Handler);
	Server->Post(".*", Handler);
	BoundPort = Server->bind_to_any_port("127.0.0.1");
	Thread = std::thread([this]() { Server->listen_after_bind(); });
	// stop() does nothing before the server runs, so a server stopped at once would hang in
	// accept: wait until it runs (the socket is listening already, so no request is lost).
	while (!Server->is_running())
	{
		std::this_thread::yield();
	}
}

FLoopbackServer::~FLoopbackServer()
{
	Server->stop();
	if (Thread.joinable())
	{
		Thread.join();
	}
}

std::string FLoopbackServer::BaseUrl() const
{
	return "http://127.0.0.1:" + std::to_string(BoundPort) + "/";
}

void FLoopbackServer::SetStatus(int InStatus)
{
	std::lock_guard Guard(Mutex);
	Status = InStatus;
}

std::vector<FCapturedRequest> FLoopbackServer::Requests() const
{
	std::lock_guard Guard(Mutex);
	return Captured;
}

size_t FLoopbackServer::RequestCount() const
{
	std::lock_guard Guard(Mutex);
	return Captured.size();
}

bool FLoopbackServer::WaitForRequests(size_t Count, double TimeoutSeconds) const
{
	std::unique_lock Guard(Mutex);
	return Arrived.wait_for(Guard, std::chrono::duration<double>(TimeoutSeconds), [&]() { return Captured.size() >= Count; });
}
