/*
 * Governs the life of the HTTP server: Start prepares and binds it and runs it on ListenThread,
 * and Stop ends that thread and discards it. A non-null Http is the mark of a running server, so
 * it is set only after binding has succeeded and reset once the thread is joined. The store stays
 * open between runs, while the statistics begin anew with each Start. StateLock guards the
 * statistics and the stopping flag, and StateChanged wakes the threads waiting on that state.
 */
#include "CollectorServer.h"

#include "CollectorConnections.h"
#include "CollectorServerShared.h"

#include <httplib.h>

#include <cerrno>
#include <cstring>

HOST_DEFINE_LOG_CATEGORY(LogCollector)

FCollectorServer::FCollectorServer(FCollectorSettings InSettings)
	: Settings(std::move(InSettings))
	, Faults(Settings.Faults)
{
}

FCollectorServer::~FCollectorServer()
{
	// The handlers hold a pointer to this object, and destroying a thread that was not joined
	// would end the process.
	Stop();
}

bool FCollectorServer::Start(std::string& OutError)
{
	if (Http)
	{
		OutError = "the collector is already running";
		return false;
	}
	// A store left open by an earlier run is used again, so a restart goes on with the same
	// events.
	if (!ValidateCollectorSettings(Settings, OutError) || (!Store.IsOpen() && !Store.Open(Settings.DatabasePath, false, OutError)))
	{
		return false;
	}
	auto Server = std::make_unique<FCollectorHttpServer>(std::chrono::milliseconds(Settings.RequestTimeoutMs), [this](int32 ClientPort) { CountTimedOut(ClientPort); });
	Configure(*Server);
	// Port 0 lets the system choose a free port. All three outcomes become one number, with -1 for
	// a failed bind to a fixed port.
	const int32 Bound = Settings.Port == 0 ? Server->bind_to_any_port("127.0.0.1") : Server->bind_to_port("127.0.0.1", Settings.Port) ? Settings.Port : -1;
	if (Bound <= 0 || !Server->SetListenBacklog(128))
	{
		OutError = "cannot listen on 127.0.0.1:" + std::to_string(Settings.Port) + ": " + std::strerror(errno);
		return false;
	}
	{
		const FScopeLock Guard(StateLock);
		// Stop leaves the flag set, so it has to be cleared before the new run serves a request.
		bStopping = false;
		Stats = FCollectorStats();
	}
	Port = Bound;
	Http = std::move(Server);
	bListenEnded = false;
	// Http and bListenEnded are set before the thread exists, since the thread uses both at once.
	ListenThread = std::thread([this] {
		Http->listen_after_bind();
		bListenEnded = true;
	});
	// A stop before the listening loop has begun would be lost, so Start returns only once it runs.
	while (!Http->is_running() && !bListenEnded)
	{
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}
	if (bListenEnded)
	{
		// The thread still uses Http until it ends, so the join must come before the reset.
		ListenThread.join();
		Http.reset();
		OutError = "the server on 127.0.0.1:" + std::to_string(Port) + " stopped as soon as it started";
		return false;
	}
	HOST_LOG(LogCollector, Log, TEXT("Collector listening on %s (database %s); its page is at that address"), GetBaseUrl().c_str(), Settings.DatabasePath.c_str());
	return true;
}

void FCollectorServer::Stop()
{
	if (!Http)
	{
		return;
	}
	{
		const FScopeLock Guard(StateLock);
		// Setting the flag under the lock means a thread that has just tested it and is about to
		// wait cannot miss the notification.
		bStopping = true;
	}
	// Delayed answers are woken before the join, which would otherwise last as long as their
	// delays.
	StateChanged.notify_all();
	Http->stop();
	ListenThread.join();
	Http.reset();
	HOST_LOG(LogCollector, Log, TEXT("Collector on port %d stopped"), Port);
}

std::string FCollectorServer::GetBaseUrl() const
{
	return "http://127.0.0.1:" + std::to_string(Port) + "/";
}

FCollectorStats FCollectorServer::GetStats() const
{
	const FScopeLock Guard(StateLock);
	return Stats;
}

bool FCollectorServer::WaitForEvents(int64 Count, std::chrono::milliseconds Timeout) const
{
	FUniqueLock Guard(StateLock);
	// The condition is tested on entry, at each notification and once more at the timeout, so a
	// count already reached returns at once. It asks the store, not Stats, so events from earlier
	// runs count too.
	return StateChanged.wait_for(Guard.Native(), Timeout, [this, Count] { return Store.CountEvents() >= Count; });
}

std::string FCollectorServer::RenderReport() const
{
	return FCollectorReport::Render(Store);
}

// Start calls this before binding, so limits and handlers are in place before the first
// connection.
void FCollectorServer::Configure(httplib::Server& Server)
{
	Server.set_tcp_nodelay(true);
	Server.set_keep_alive_max_count(100000);
	Server.set_keep_alive_timeout(Settings.KeepAliveSeconds);
	Server.set_payload_max_length(Settings.MaxBodyBytes);
	const int32 MaxConnections = Settings.MaxConnections;
	// The library takes ownership of the queue and deletes it, hence the plain new.
	Server.new_task_queue = [MaxConnections] { return new FCollectorTaskQueue(MaxConnections); };
	// Runs before a route is chosen. Handled ends the request there, so one on a connection over
	// the limit never reaches HandleUpload.
	Server.set_pre_routing_handler([this](const httplib::Request& Request, httplib::Response& Response) {
		if (!FCollectorTaskQueue::IsRefusingConnection())
		{
			return httplib::Server::HandlerResponse::Unhandled;
		}
		RefuseOverLimit(Request, Response);
		return httplib::Server::HandlerResponse::Handled;
	});
	Server.Post(CollectorPath, [this](const httplib::Request& Request, httplib::Response& Response) {
		HandleUpload(ECollectorProtocol::Collector, Request, Response);
	});
	// A pattern: the dot is literal.
	Server.Get("/SendEvent\\.1", [this](const httplib::Request& Request, httplib::Response& Response) {
		HandleUpload(ECollectorProtocol::Legacy, Request, Response);
	});
	ConfigureReading(Server);
	Server.set_logger([this](const httplib::Request& Request, const httplib::Response& Response) { LogRequest(Request, Response); });
	Server.set_error_handler([this](const httplib::Request& Request, httplib::Response& Response) { DescribeError(Request, Response); });
	Server.set_exception_handler([this](const httplib::Request& Request, httplib::Response& Response, std::exception_ptr Exception) {
		AnswerException(Request, Response, Exception);
	});
}
