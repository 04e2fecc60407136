/*
 * Runs an HTTP server that can be taken down and brought back on the same port, and classifies and
 * records each upload it gets. Up makes a new server and its listening thread, and Down ends both,
 * while the port and the records last as long as the object. Handle runs on many pool threads at
 * once and makes each decision under Lock, so the budget, the keys and the list of arrivals agree
 * with each other. Reset clears the records for a new measurement without touching the server.
 */
#include "HerdCollector.h"

#include <httplib.h>

#include <arpa/inet.h>
#include <cstdio>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
	constexpr const char* UploadPath = "/datavane/api/v1/public/data";
	// More threads than children: each child may hold a kept-alive connection.
	constexpr size_t ServerThreads = 400;

	// A port on 127.0.0.1 that was free a moment ago.
	int FindFreePort()
	{
		const int Socket = ::socket(AF_INET, SOCK_STREAM, 0);
		// The zeroed port asks the system to choose one, which getsockname then reads back. On
		// failure the result is 0, which Up refuses.
		sockaddr_in Address{};
		Address.sin_family = AF_INET;
		Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		socklen_t Length = sizeof(Address);
		int Port = 0;
		if (Socket >= 0 && ::bind(Socket, reinterpret_cast<sockaddr*>(&Address), sizeof(Address)) == 0
			&& ::getsockname(Socket, reinterpret_cast<sockaddr*>(&Address), &Length) == 0)
		{
			Port = ntohs(Address.sin_port);
		}
		if (Socket >= 0)
		{
			::close(Socket);
		}
		return Port;
	}

	// The age of a payload's first (oldest) event, from its "DateOffset" ("+HH:MM:SS.mmm"); 0
	// when there is none.
	double OldestAge(const std::string& Body)
	{
		// Matches the field only as written here, without spaces. An offset of "+01:02:03.500"
		// gives 3600 + 120 + 3.5 = 3723.5 seconds.
		const std::string Field = "\"DateOffset\":\"+";
		const size_t At = Body.find(Field);
		int Hours = 0;
		int Minutes = 0;
		double Seconds = 0.0;
		if (At == std::string::npos || std::sscanf(Body.c_str() + At + Field.size(), "%d:%d:%lf", &Hours, &Minutes, &Seconds) != 3)
		{
			return 0.0;
		}
		return Hours * 3600.0 + Minutes * 60.0 + Seconds;
	}

	int32_t CountOccurrences(const std::string& Text, const std::string& Word)
	{
		int32_t Count = 0;
		for (size_t At = Text.find(Word); At != std::string::npos; At = Text.find(Word, At + Word.size()))
		{
			++Count;
		}
		return Count;
	}
}

FHerdCollector::FHerdCollector()
	: Port(FindFreePort())
	, Epoch(std::chrono::steady_clock::now())
{
}

FHerdCollector::~FHerdCollector()
{
	Down();
}

std::string FHerdCollector::GetUrl() const
{
	return "http://127.0.0.1:" + std::to_string(Port) + "/";
}

// Restarts a running server, and returns true only once the new one is running. The limits are set
// before any request thread exists, so the first request already meets them.
bool FHerdCollector::Up(int32_t InBudget, int32_t InRetryAfterSeconds, std::string& OutError)
{
	Down();
	{
		const FScopeLock Guard(Lock);
		Budget = InBudget;
		RetryAfterSeconds = InRetryAfterSeconds;
	}
	Server = std::make_unique<httplib::Server>();
	Server->new_task_queue = [] { return new httplib::ThreadPool(ServerThreads); };
	Server->set_tcp_nodelay(true);
	Server->set_keep_alive_max_count(100000);
	Server->set_keep_alive_timeout(5);
	Server->Post(UploadPath, [this](const httplib::Request& Request, httplib::Response& Response) { Handle(Request, Response); });
	if (Port == 0 || !Server->bind_to_port("127.0.0.1", Port))
	{
		OutError = "cannot listen on 127.0.0.1:" + std::to_string(Port);
		// Without this, Down would take the server for a running one and join a thread that was
		// never started.
		Server.reset();
		return false;
	}
	ListenThread = std::thread([this] { Server->listen_after_bind(); });
	// httplib's stop acts only on a running server, so a Down called earlier could wait in join
	// for a thread that never ends.
	while (!Server->is_running())
	{
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}
	return true;
}

void FHerdCollector::Down()
{
	if (!Server)
	{
		return;
	}
	// The order matters: stop makes the listening thread return, and that thread uses Server until
	// it has been joined.
	Server->stop();
	ListenThread.join();
	Server.reset();
}

// Leaves the budget and the retry time as Up set them.
void FHerdCollector::Reset(std::chrono::steady_clock::time_point InEpoch, double InStaleSeconds)
{
	const FScopeLock Guard(Lock);
	Epoch = InEpoch;
	StaleSeconds = InStaleSeconds;
	LastBacklogArrival = -1.0;
	LastBacklogAccepted = -1.0;
	AdmittedPerWindow.clear();
	Keys.clear();
	Arrivals.clear();
	SeededStored = 0;
}

std::vector<FHerdArrival> FHerdCollector::GetArrivals() const
{
	const FScopeLock Guard(Lock);
	return Arrivals;
}

int64_t FHerdCollector::GetSeededEventsStored() const
{
	const FScopeLock Guard(Lock);
	return SeededStored;
}

double FHerdCollector::GetLastBacklogArrival() const
{
	const FScopeLock Guard(Lock);
	return LastBacklogArrival;
}

double FHerdCollector::GetLastBacklogAccepted() const
{
	const FScopeLock Guard(Lock);
	return LastBacklogAccepted;
}

void FHerdCollector::Handle(const httplib::Request& Request, httplib::Response& Response)
{
	// The body is scanned before Lock is taken, so large uploads do not hold up the other threads.
	const int32_t Seeded = CountOccurrences(Request.body, "\"Herd.Seeded\"");
	const double Age = OldestAge(Request.body);
	const std::string Key = Request.get_header_value("Idempotency-Key");
	int32_t RetryAfter = 0;
	{
		const FScopeLock Guard(Lock);
		const double Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - Epoch).count();
		const bool bBacklog = Seeded > 0 || Age > StaleSeconds;
		// Windows are numbered by tenths of a second since Epoch: 1.27 s falls in window 12. A
		// window seen for the first time starts at 0.
		int32_t& Admitted = AdmittedPerWindow[int64_t(Seconds * 10.0)];
		const bool bAdmit = Budget == 0 || Admitted < Budget;
		if (bAdmit)
		{
			++Admitted;
			// insert reports whether the key is new, so a resent payload uses up budget again but
			// adds no events to SeededStored.
			SeededStored += Keys.insert(Key).second ? Seeded : 0;
		}
		else
		{
			RetryAfter = RetryAfterSeconds;
		}
		LastBacklogArrival = bBacklog ? Seconds : LastBacklogArrival;
		LastBacklogAccepted = bBacklog && bAdmit ? Seconds : LastBacklogAccepted;
		// Refused requests are recorded too, so the list shows the whole load and not just what
		// was admitted.
		Arrivals.push_back({ Seconds, bAdmit ? 200 : 429, Seeded, bBacklog });
	}
	if (RetryAfter > 0)
	{
		Response.status = 429;
		Response.set_header("Retry-After", std::to_string(RetryAfter));
	}
	Response.set_content("ok", "text/plain");
}
