#include "LoopbackServer.h"

#include <httplib.h>

#include <algorithm>
#include <chrono>

namespace
{
	FCapturedRequest Capture(const httplib::Request& Request)
	{
		FCapturedRequest Copy;
		Copy.Method = Request.method;
		Copy.Path = Request.path;
		const size_t Question = Request.target.find('?');
		Copy.RawQuery = Question == std::string::npos ? std::string() : Request.target.substr(Question + 1);
		Copy.Params.insert(Request.params.begin(), Request.params.end());
		Copy.Headers.assign(Request.headers.begin(), Request.headers.end());
		Copy.Body = Request.body;
		Copy.Target = Request.target;
		Copy.ArrivedAt = FPlatformTime::Seconds();
		return Copy;
	}

	bool SameHeaderName(const std::string& A, const std::string& B)
	{
		return FString::FromUTF8(A.c_str()) == FString::FromUTF8(B.c_str());
	}
}

std::string FCapturedRequest::Param(const std::string& Name) const
{
	auto It = Params.find(Name);
	return It == Params.end() ? std::string() : It->second;
}

std::string FCapturedRequest::Header(const std::string& Name) const
{
	for (const auto& [Key, Value] : Headers)
	{
		if (SameHeaderName(Key, Name))
		{
			return Value;
		}
	}
	return std::string();
}

size_t FCapturedRequest::HeaderCount(const std::string& Name) const
{
	return size_t(std::count_if(Headers.begin(), Headers.end(), [&Name](const auto& Header) { return SameHeaderName(Header.first, Name); }));
}

FLoopbackServer::FLoopbackServer() : FLoopbackServer(FHandler())
{
}

FLoopbackServer::FLoopbackServer(FHandler InHandler) : Server(std::make_unique<httplib::Server>()), Handler(std::move(InHandler))
{
	Server->set_tcp_nodelay(true);
	Server->set_keep_alive_max_count(100000);
	// Idle kept-alive connections would hold the server's stop for the whole timeout.
	Server->set_keep_alive_timeout(1);
	auto Record = [this](const httplib::Request& Request, httplib::Response& Response) {
		FCapturedRequest Copy = Capture(Request);
		size_t Index = 0;
		int Answer = 200;
		{
			// The status is taken with the request, so a SetStatus after the request was seen
			// does not change its answer.
			std::lock_guard Guard(Mutex);
			Index = Captured.size();
			Captured.push_back(std::move(Copy));
			Answer = Status;
		}
		Arrived.notify_all();
		if (Handler)
		{
			Handler(Request, Response, Index);
		}
		else
		{
			AnswerWithStatus(Response, Answer);
		}
	};
	Server->Get(".*", Record);
	Server->Post(".*", Record);
	Server->Put(".*", Record);
	Server->Delete(".*", Record);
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

FString FLoopbackServer::Url(const std::string& Path) const
{
	return FString::FromUTF8(("http://127.0.0.1:" + std::to_string(BoundPort) + Path).c_str());
}

void FLoopbackServer::SetStatus(int InStatus)
{
	std::lock_guard Guard(Mutex);
	Status = InStatus;
}

void FLoopbackServer::AnswerWithStatus(httplib::Response& Response, int Answer)
{
	Response.status = Answer;
	// Clients close after each answer, so stopping the server never waits for idle connections.
	Response.set_header("Connection", "close");
	Response.set_content("ok", "text/plain");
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
