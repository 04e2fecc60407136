#include "HttpTestSupport.h"

#include "HttpThread.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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

FLoopbackServer& FHttpModuleTest::StartServer(FLoopbackServer::FHandler Handler)
{
	Servers.push_back(std::make_unique<FLoopbackServer>(std::move(Handler)));
	return *Servers.back();
}
