#include "HttpTestSupport.h"

#include "HttpThread.h"

#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>

namespace
{
	// Binds a TCP socket to 127.0.0.1 on a free port; returns the socket and sets OutPort.
	int BindLoopback(int& OutPort)
	{
		const int Socket = socket(AF_INET, SOCK_STREAM, 0);
		sockaddr_in Address{};
		Address.sin_family = AF_INET;
		Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		Address.sin_port = 0;
		bind(Socket, reinterpret_cast<sockaddr*>(&Address), sizeof(Address));
		socklen_t Length = sizeof(Address);
		getsockname(Socket, reinterpret_cast<sockaddr*>(&Address), &Length);
		OutPort = ntohs(Address.sin_port);
		return Socket;
	}

	FString LoopbackUrl(int Port, const std::string& Path)
	{
		return FString::FromUTF8(("http://127.0.0.1:" + std::to_string(Port) + Path).c_str());
	}
}

bool FHeaderNameLess::operator()(const std::string& A, const std::string& B) const
{
	return std::lexicographical_compare(A.begin(), A.end(), B.begin(), B.end(),
		[](char X, char Y) { return std::tolower(static_cast<unsigned char>(X)) < std::tolower(static_cast<unsigned char>(Y)); });
}

size_t FSeenRequest::HeaderCount(const std::string& Name) const
{
	return Headers.count(Name);
}

std::string FSeenRequest::Header(const std::string& Name) const
{
	auto Found = Headers.find(Name);
	return Found == Headers.end() ? std::string() : Found->second;
}

FHttpTestServer::FHttpTestServer(FHandler InHandler) : Server(std::make_unique<httplib::Server>()), Handler(std::move(InHandler))
{
	Server->set_tcp_nodelay(true);
	Server->set_keep_alive_max_count(100000);
	Server->set_keep_alive_timeout(1);
	auto Record = [this](const httplib::Request& Request, httplib::Response& Response) {
		FSeenRequest Seen;
		Seen.Method = Request.method;
		Seen.Target = Request.target;
		Seen.Headers.insert(Request.headers.begin(), Request.headers.end());
		Seen.Body = Request.body;
		Seen.ArrivedAt = FPlatformTime::Seconds();
		size_t Index = 0;
		{
			std::lock_guard Guard(Mutex);
			Index = Requests.size();
			Requests.push_back(std::move(Seen));
		}
		Arrived.notify_all();
		Handler(Request, Response, Index);
	};
	Server->Get(".*", Record);
	Server->Post(".*", Record);
	Server->Put(".*", Record);
	Server->Delete(".*", Record);
	BoundPort = Server->bind_to_any_port("127.0.0.1");
	Thread = std::thread([this]() { Server->listen_after_bind(); });
	// stop() does nothing before the server runs, which would leave the thread in accept() for
	// ever; so a server is only handed out once it runs.
	while (!Server->is_running())
	{
		std::this_thread::yield();
	}
}

FHttpTestServer::~FHttpTestServer()
{
	Server->stop();
	Thread.join();
}

FString FHttpTestServer::Url(const std::string& Path) const
{
	return LoopbackUrl(BoundPort, Path);
}

std::vector<FSeenRequest> FHttpTestServer::Seen() const
{
	std::lock_guard Guard(Mutex);
	return Requests;
}

size_t FHttpTestServer::Count() const
{
	std::lock_guard Guard(Mutex);
	return Requests.size();
}

bool FHttpTestServer::WaitForCount(size_t Count, double TimeoutSeconds) const
{
	std::unique_lock Guard(Mutex);
	return Arrived.wait_for(Guard, std::chrono::duration<double>(TimeoutSeconds), [&]() { return Requests.size() >= Count; });
}

FSilentListener::FSilentListener()
{
	Socket = BindLoopback(BoundPort);
	listen(Socket, 512);
}

FSilentListener::~FSilentListener()
{
	close(Socket);
}

FString FSilentListener::Url(const std::string& Path) const
{
	return LoopbackUrl(BoundPort, Path);
}

int RefusingPort()
{
	int Port = 0;
	// Bound but never listening: connections to it are refused, and no other socket of this
	// process can take the port while the test runs.
	static std::vector<int> Held;
	Held.push_back(BindLoopback(Port));
	return Port;
}

FScopedSetting::FScopedSetting(const TCHAR* Name, const TCHAR* Value)
	: Variable(IConsoleManager::Get().FindConsoleVariable(Name))
{
	EXPECT_NE(Variable, nullptr) << FString(Name).ToUTF8();
	if (Variable)
	{
		Previous = Variable->GetString();
		Variable->Set(Value);
	}
}

FScopedSetting::~FScopedSetting()
{
	if (Variable)
	{
		Variable->Set(*Previous);
	}
}

void FCompletionProbe::Bind(IHttpRequest& Request)
{
	Request.OnProcessRequestComplete() = FHttpRequestCompleteDelegate::CreateLambda(
		[this](FHttpRequestPtr, FHttpResponsePtr InResponse, bool bInSucceeded) {
			const TSharedPtr<FHttpThread> Thread = FHttpThread::GetActive();
			std::lock_guard Guard(Mutex);
			bOnHttpThread = Thread && Thread->IsCurrentThread();
			bSucceeded = bInSucceeded;
			Response = InResponse;
			++Calls;
			Done.notify_all();
		});
}

bool FCompletionProbe::Wait(double TimeoutSeconds)
{
	std::unique_lock Guard(Mutex);
	return Done.wait_for(Guard, std::chrono::duration<double>(TimeoutSeconds), [this]() { return Calls > 0; });
}

FHttpResponsePtr FCompletionProbe::GetResponse()
{
	std::lock_guard Guard(Mutex);
	return Response;
}

void FHttpModuleTest::SetUp()
{
	ASSERT_NE(FModuleManager::Get().LoadModule(TEXT("HTTP")), nullptr);
}

void FHttpModuleTest::TearDown()
{
	FModuleManager::Get().UnloadModule(TEXT("HTTP"));
	Servers.clear();
}

FHttpTestServer& FHttpModuleTest::StartServer(FHttpTestServer::FHandler Handler)
{
	Servers.push_back(std::make_unique<FHttpTestServer>(std::move(Handler)));
	return *Servers.back();
}
