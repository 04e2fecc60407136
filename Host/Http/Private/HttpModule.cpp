// The "HTTP" module: registered with the module manager when this library loads, it starts and
// stops the worker thread.
#include "HttpModule.h"

#include "HttpPlainRequest.h"
#include "HttpThread.h"

namespace
{
	struct FRegisterHttpModule
	{
		FRegisterHttpModule()
		{
			FModuleManager::Get().RegisterStaticModule(TEXT("HTTP"), []() -> IModuleInterface* { return new FHttpModule(); });
		}
	} GRegisterHttpModule;
}

FHttpModule::FHttpModule() = default;

FHttpModule::~FHttpModule()
{
	ShutdownModule();
}

FHttpModule& FHttpModule::Get()
{
	return FModuleManager::LoadModuleChecked<FHttpModule>(TEXT("HTTP"));
}

bool FHttpModule::IsAvailable()
{
	return FHttpThread::GetActive().IsValid();
}

void FHttpModule::StartupModule()
{
	if (!Thread)
	{
		Thread = FHttpThread::Start();
	}
}

void FHttpModule::ShutdownModule()
{
	if (TSharedPtr<FHttpThread> Stopping = std::move(Thread))
	{
		Thread.Reset();
		Stopping->Stop();
	}
}

TSharedRef<IHttpRequest> FHttpModule::CreateRequest()
{
	return MakeShared<FHttpPlainRequest>();
}
