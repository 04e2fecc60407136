// The host module "HTTP": owns the one worker thread that drives every transfer with libcurl and
// runs every completion. It registers itself with the module manager when the library loads, so
// FModuleManager::Get().LoadModule(TEXT("HTTP")) starts it and IsModuleLoaded(TEXT("HTTP")) is
// true from then until it is unloaded. At shutdown the requests in flight are cancelled (each
// completion runs once, with bSucceeded false), the thread joins, and later requests are refused.
//
// Settings (console variables, read by each request when it starts; 0 turns a limit off):
//   Http.ConnectTimeoutSeconds (10), Http.TotalTimeoutSeconds (30), Http.LowSpeedLimitBytesPerSecond
//   (1) with Http.LowSpeedTimeSeconds (30), Http.MaxResponseBodyBytes (1 MiB: a longer body is cut
//   there and the request completes with what it got), and, read when the module starts,
//   Http.MaxConnectionsPerHost (6; further requests queue). TLS peers are verified, redirects are
//   not followed. Proxies come from the usual environment variables (http_proxy, https_proxy,
//   no_proxy), as libcurl reads them.
//
// Threads: StartupModule and ShutdownModule come from the module manager's thread; IsAvailable and
// CreateRequest may be called on any thread.
#pragma once

#include "HostHttpApi.h"
#include "HttpRequest.h"
#include "ModuleManager.h"

// What the HTTP library logs (refused requests, failed transfers, retries); its level can be set
// like any category's, e.g. -LogCmds="LogHttp Warning".
HOST_DECLARE_LOG_CATEGORY(HOSTHTTP_API, LogHttp, Log, VeryVerbose)

class FHttpThread;

class HOSTHTTP_API FHttpModule : public IModuleInterface
{
public:
	FHttpModule();
	~FHttpModule() override;

	// The loaded module, loading it when needed (a failed load is fatal).
	static FHttpModule& Get();
	// True while the module is started and its thread accepts requests.
	static bool IsAvailable();

	// Initialises libcurl (once per process) and starts the worker thread.
	void StartupModule() override;
	// Cancels the requests in flight, runs their completions and joins the thread. Blocks until done.
	void ShutdownModule() override;
	bool SupportsDynamicReloading() override { return false; }

	// A new plain request (no retries). The caller owns it through the shared reference.
	TSharedRef<IHttpRequest> CreateRequest();

private:
	TSharedPtr<FHttpThread> Thread;
};
