#include "CollectorConnections.h"

#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace
{
	thread_local bool bRefusingThread = false;

	// The inode of the socket whose own end is 127.0.0.1:LocalPort and whose peer is
	// 127.0.0.1:RemotePort, or 0. Lines of /proc/net/tcp read: slot, local address, remote
	// address, state, queues, timer, retransmits, uid, timeout, inode; an address is the IPv4
	// address in host order and the port, both in hexadecimal.
	uint64 FindLoopbackSocketInode(int32 LocalPort, int32 RemotePort)
	{
		const auto Address = [](int32 Port) {
			char Text[16];
			std::snprintf(Text, sizeof(Text), "0100007F:%04X", unsigned(Port));
			return std::string(Text);
		};
		const std::string WantedLocal = Address(LocalPort);
		const std::string WantedRemote = Address(RemotePort);
		std::ifstream Table("/proc/net/tcp");
		std::string Line;
		std::getline(Table, Line);
		while (std::getline(Table, Line))
		{
			std::istringstream Fields(Line);
			std::string Slot, Local, Remote, State, Queues, Timer, Retransmits, Uid, Timeout;
			uint64 Inode = 0;
			if (Fields >> Slot >> Local >> Remote >> State >> Queues >> Timer >> Retransmits >> Uid >> Timeout >> Inode && Local == WantedLocal && Remote == WantedRemote)
			{
				return Inode;
			}
		}
		return 0;
	}
}

FCollectorTaskQueue::FCollectorTaskQueue(int32 InMaxConnections)
	: MaxConnections(InMaxConnections)
{
	for (int32 Index = 0; Index < MaxConnections; ++Index)
	{
		Threads.emplace_back([this] { RunWorker(); });
	}
	Threads.emplace_back([this] { RunRefusals(); });
}

FCollectorTaskQueue::~FCollectorTaskQueue()
{
	shutdown();
}

void FCollectorTaskQueue::enqueue(std::function<void()> Connection)
{
	{
		std::lock_guard Guard(Lock);
		if (Busy < MaxConnections)
		{
			++Busy;
			Accepted.push_back(std::move(Connection));
		}
		else
		{
			Refused.push_back(std::move(Connection));
		}
	}
	Wake.notify_all();
}

void FCollectorTaskQueue::shutdown()
{
	{
		std::lock_guard Guard(Lock);
		bShuttingDown = true;
	}
	Wake.notify_all();
	for (std::thread& Thread : Threads)
	{
		if (Thread.joinable())
		{
			Thread.join();
		}
	}
}

bool FCollectorTaskQueue::IsRefusingConnection()
{
	return bRefusingThread;
}

void FCollectorTaskQueue::RunWorker()
{
	std::unique_lock Guard(Lock);
	for (;;)
	{
		Wake.wait(Guard, [this] { return bShuttingDown || !Accepted.empty(); });
		if (Accepted.empty())
		{
			return;
		}
		std::function<void()> Connection = std::move(Accepted.front());
		Accepted.pop_front();
		Guard.unlock();
		Connection();
		Guard.lock();
		--Busy;
	}
}

void FCollectorTaskQueue::RunRefusals()
{
	bRefusingThread = true;
	std::unique_lock Guard(Lock);
	for (;;)
	{
		Wake.wait(Guard, [this] { return bShuttingDown || !Refused.empty(); });
		if (Refused.empty())
		{
			return;
		}
		std::function<void()> Connection = std::move(Refused.front());
		Refused.pop_front();
		Guard.unlock();
		Connection();
		Guard.lock();
	}
}

bool FCollectorHttpServer::SetListenBacklog(int32 Backlog)
{
	// Listening again on a listening socket only changes its backlog.
	return ::listen(svr_sock_, Backlog) == 0;
}

bool CloseConnectionWithoutAnswer(int32 LocalPort, int32 RemotePort)
{
	// The HTTP library gives a handler no access to its socket. The kernel's table of TCP sockets
	// names the socket of this connection by its two ports, and the process's descriptor links
	// name their sockets, so the descriptor is found without touching any other descriptor.
	const uint64 Inode = FindLoopbackSocketInode(LocalPort, RemotePort);
	DIR* Descriptors = Inode ? opendir("/proc/self/fd") : nullptr;
	if (!Descriptors)
	{
		return false;
	}
	const std::string Wanted = "socket:[" + std::to_string(Inode) + "]";
	bool bClosed = false;
	while (const dirent* Entry = readdir(Descriptors))
	{
		char Target[64] = {};
		const std::string Link = std::string("/proc/self/fd/") + Entry->d_name;
		const ssize_t Length = readlink(Link.c_str(), Target, sizeof(Target) - 1);
		if (Length > 0 && Wanted == std::string(Target, size_t(Length)))
		{
			// Shutting down rather than closing leaves the descriptor to the HTTP library, which
			// closes it when its write fails.
			bClosed = ::shutdown(std::atoi(Entry->d_name), SHUT_RDWR) == 0;
			break;
		}
	}
	closedir(Descriptors);
	return bClosed;
}
