/*
 * Plays a broken HTTP server on a loopback port, and finds ports that refuse connections. One
 * thread runs a poll loop that owns every client connection; other threads see only the atomic
 * counters and wake the loop through a pipe to stop it. Each round handles the existing
 * connections first and then accepts at most one new client. A connection moves from collecting
 * the request head to the configured fault, and its socket is closed when the client leaves, the
 * fault calls for it or the loop ends.
 */
#include "FaultSocketServer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

namespace
{
	using FClock = std::chrono::steady_clock;

	// A whole, valid answer: only its pace makes it fail.
	constexpr char SlowAnswer[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
	// Announces 1000 body bytes and sends 7.
	constexpr char CutAnswer[] = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nContent-Type: text/plain\r\n\r\npartial";

	// Belongs to the Run thread alone. Received grows until the blank line after the request head;
	// Written is the index of the next SlowAnswer byte, due at NextByteAt.
	struct FConnection
	{
		int Socket = -1;
		std::string Received;
		bool bRequestSeen = false;
		size_t Written = 0;
		FClock::time_point NextByteAt;
	};

	// The port is left at 0 in Address, so the system picks a free one and getsockname reports it.
	// On failure the result is -1 and OutPort keeps its value.
	int ListenOnLoopback(int32& OutPort)
	{
		const int Socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
		sockaddr_in Address{};
		Address.sin_family = AF_INET;
		Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		socklen_t Length = sizeof(Address);
		if (Socket < 0 || ::bind(Socket, reinterpret_cast<sockaddr*>(&Address), sizeof(Address)) != 0 || ::listen(Socket, 64) != 0
			|| ::getsockname(Socket, reinterpret_cast<sockaddr*>(&Address), &Length) != 0)
		{
			if (Socket >= 0)
			{
				::close(Socket);
			}
			return -1;
		}
		OutPort = ntohs(Address.sin_port);
		return Socket;
	}
}

const char* LexToString(EFaultBehaviour Behaviour)
{
	switch (Behaviour)
	{
	case EFaultBehaviour::Silent: return "accepts and never answers";
	case EFaultBehaviour::OneBytePerSecond: return "answers one byte a second";
	case EFaultBehaviour::CloseMidAnswer: return "closes mid-answer";
	}
	return "unknown";
}

FFaultSocketServer::FFaultSocketServer(EFaultBehaviour InBehaviour) : Behaviour(InBehaviour)
{
	ListenSocket = ListenOnLoopback(BoundPort);
	if (ListenSocket < 0 || ::pipe2(WakePipe, O_CLOEXEC) != 0)
	{
		ADD_FAILURE() << "cannot listen on 127.0.0.1: " << std::strerror(errno);
		return;
	}
	// Started last, because Run polls both the listening socket and the pipe.
	Thread = std::thread([this]() { Run(); });
}

FFaultSocketServer::~FFaultSocketServer()
{
	if (Thread.joinable())
	{
		// The byte makes poll return at once. The join must come before the closes below, as the
		// thread still uses these descriptors until it ends.
		const char Stop = 's';
		(void)!::write(WakePipe[1], &Stop, 1);
		Thread.join();
	}
	for (const int Fd : { ListenSocket, WakePipe[0], WakePipe[1] })
	{
		if (Fd >= 0)
		{
			::close(Fd);
		}
	}
}

FString FFaultSocketServer::BaseUrl() const
{
	return FString::Printf(TEXT("http://127.0.0.1:%d/"), BoundPort);
}

bool FFaultSocketServer::WaitUntilAllClosed(double TimeoutSeconds) const
{
	const FClock::time_point Deadline = FClock::now() + std::chrono::duration_cast<FClock::duration>(std::chrono::duration<double>(TimeoutSeconds));
	while (OpenCount.load() > 0)
	{
		if (FClock::now() > Deadline)
		{
			return false;
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	}
	return true;
}

void FFaultSocketServer::Run()
{
	std::vector<FConnection> Connections;
	const auto CloseAt = [this, &Connections](size_t Index) {
		::close(Connections[Index].Socket);
		// Shifts the later connections down by one, so callers must walk from the back. The count
		// drops only after the close, so WaitUntilAllClosed cannot see 0 too early.
		Connections.erase(Connections.begin() + std::ptrdiff_t(Index));
		OpenCount.fetch_sub(1);
	};
	for (;;)
	{
		std::vector<pollfd> Polled{ { WakePipe[0], POLLIN, 0 }, { ListenSocket, POLLIN, 0 } };
		int TimeoutMs = 1000;
		const FClock::time_point Now = FClock::now();
		for (const FConnection& Connection : Connections)
		{
			Polled.push_back({ Connection.Socket, POLLIN, 0 });
			if (Behaviour == EFaultBehaviour::OneBytePerSecond && Connection.bRequestSeen)
			{
				const auto Due = std::chrono::duration_cast<std::chrono::milliseconds>(Connection.NextByteAt - Now).count();
				// Sleep no longer than until the next byte is due: with 250 ms left the timeout
				// falls from 1000 to 250, and an overdue byte gives 0.
				TimeoutMs = std::clamp(int(Due), 0, TimeoutMs);
			}
		}
		if (::poll(Polled.data(), Polled.size(), TimeoutMs) < 0 && errno != EINTR)
		{
			break;
		}
		if (Polled[0].revents != 0)
		{
			break;
		}
		// Polled[2 + I] belongs to Connections[I]. Walk backwards so that closing one does not shift
		// those still to visit; closes are seen before new connections are taken, so that the open
		// count never holds a connection the client has already given up.
		for (size_t Index = Connections.size(); Index-- > 0;)
		{
			FConnection& Connection = Connections[Index];
			if (Polled[2 + Index].revents & (POLLIN | POLLHUP | POLLERR))
			{
				char Buffer[4096];
				const ssize_t Read = ::recv(Connection.Socket, Buffer, sizeof(Buffer), 0);
				// 0 means that the client closed its side, and a real error ends the connection
				// too. EAGAIN and EINTR only mean that there is nothing to read now.
				if (Read == 0 || (Read < 0 && errno != EAGAIN && errno != EINTR))
				{
					CloseAt(Index);
					continue;
				}
				// Once the head is complete, further bytes are still read but thrown away; left
				// unread, they would keep poll returning and hide the client's close.
				if (Read > 0 && !Connection.bRequestSeen)
				{
					Connection.Received.append(Buffer, size_t(Read));
					// Searches all that has arrived, since the blank line may be split between two
					// reads. The body is not waited for.
					Connection.bRequestSeen = Connection.Received.find("\r\n\r\n") != std::string::npos;
					Connection.NextByteAt = FClock::now();
					if (Connection.bRequestSeen && Behaviour == EFaultBehaviour::CloseMidAnswer)
					{
						(void)!::send(Connection.Socket, CutAnswer, sizeof(CutAnswer) - 1, MSG_NOSIGNAL);
						// The client has 7 of the 1000 announced bytes when the connection ends.
						CloseAt(Index);
						continue;
					}
				}
			}
			if (Behaviour == EFaultBehaviour::OneBytePerSecond && Connection.bRequestSeen && Connection.Written < sizeof(SlowAnswer) - 1
				&& FClock::now() >= Connection.NextByteAt)
			{
				(void)!::send(Connection.Socket, SlowAnswer + Connection.Written, 1, MSG_NOSIGNAL);
				++Connection.Written;
				// Counts from the due time, not from now, so delays do not add up. The 59 bytes of
				// SlowAnswer go out from 0 s to 58 s after the request head.
				Connection.NextByteAt += std::chrono::seconds(1);
			}
		}
		if (Polled[1].revents & POLLIN)
		{
			const int Accepted = ::accept4(ListenSocket, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
			if (Accepted >= 0)
			{
				FConnection Connection;
				Connection.Socket = Accepted;
				Connections.push_back(std::move(Connection));
				AcceptedCount.fetch_add(1);
				const int32 Open = OpenCount.fetch_add(1) + 1;
				int32 Peak = PeakOpenCount.load();
				// A failed exchange reloads Peak, so the loop ends once the stored peak is at
				// least Open: 4 open against a peak of 3 stores 4, while 2 open changes nothing.
				while (Open > Peak && !PeakOpenCount.compare_exchange_weak(Peak, Open))
				{
				}
			}
		}
	}
	// Clients still connected are closed here, which brings the open count back to 0.
	for (size_t Index = Connections.size(); Index-- > 0;)
	{
		CloseAt(Index);
	}
}

// Returns 0 when no port could be opened.
int32 FindRefusingPort()
{
	int32 Port = 0;
	const int Socket = ListenOnLoopback(Port);
	// Closed again at once: nothing listens there any more, so connecting is refused.
	if (Socket >= 0)
	{
		::close(Socket);
	}
	return Port;
}
