// The collector's HTTP server reads each connection through a stream of its own, which holds a
// request to its deadline; the rest of the request handling is the library's.
#include "CollectorConnections.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace
{
	using FClock = std::chrono::steady_clock;

	// Waits until Socket is ready for Events or Timeout passed; true when ready.
	bool WaitFor(int Socket, short Events, std::chrono::milliseconds Timeout)
	{
		pollfd Entry {Socket, Events, 0};
		int Result = 0;
		do
		{
			Result = ::poll(&Entry, 1, int(std::max<int64>(0, Timeout.count())));
		} while (Result < 0 && errno == EINTR);
		return Result > 0;
	}

	void AddressText(const sockaddr_storage& Address, std::string& Ip, int& Port)
	{
		char Text[INET6_ADDRSTRLEN] = {};
		const bool bV4 = Address.ss_family == AF_INET;
		const auto* V4 = reinterpret_cast<const sockaddr_in*>(&Address);
		const auto* V6 = reinterpret_cast<const sockaddr_in6*>(&Address);
		inet_ntop(Address.ss_family, bV4 ? static_cast<const void*>(&V4->sin_addr) : &V6->sin6_addr, Text, sizeof(Text));
		Ip = Text;
		Port = ntohs(bV4 ? V4->sin_port : V6->sin6_port);
	}

	// One request's reading: every read waits at most the library's per-read timeout, and none
	// waits past the request's deadline.
	class FDeadlineStream final : public httplib::Stream
	{
	public:
		FDeadlineStream(int InSocket, std::chrono::milliseconds InReadTimeout, std::chrono::milliseconds InWriteTimeout, FClock::time_point InDeadline)
			: Socket(InSocket), ReadTimeout(InReadTimeout), WriteTimeout(InWriteTimeout), Deadline(InDeadline)
		{
		}

		bool TimedOut() const { return bTimedOut; }

		bool is_readable() const override { return Offset < Filled || WaitReadable(); }
		bool is_writable() const override { return WaitFor(Socket, POLLOUT, WriteTimeout); }

		ssize_t read(char* Ptr, size_t Size) override
		{
			if (Offset == Filled && !Fill())
			{
				return -1;
			}
			const size_t Count = std::min(Size, Filled - Offset);
			std::memcpy(Ptr, Buffer + Offset, Count);
			Offset += Count;
			return ssize_t(Count);
		}

		ssize_t write(const char* Ptr, size_t Size) override
		{
			return is_writable() ? ::send(Socket, Ptr, Size, MSG_NOSIGNAL) : -1;
		}

		void get_remote_ip_and_port(std::string& Ip, int& Port) const override { Describe(&getpeername, Ip, Port); }
		void get_local_ip_and_port(std::string& Ip, int& Port) const override { Describe(&getsockname, Ip, Port); }
		socket_t socket() const override { return Socket; }

	private:
		// Waits for bytes up to the per-read timeout or the deadline, whichever comes first; a wait
		// that the deadline ended marks the request as too slow.
		bool WaitReadable() const
		{
			const auto Left = std::max(std::chrono::milliseconds(0), std::chrono::ceil<std::chrono::milliseconds>(Deadline - FClock::now()));
			if (WaitFor(Socket, POLLIN, std::min(ReadTimeout, Left)))
			{
				return true;
			}
			bTimedOut = bTimedOut || Left <= ReadTimeout;
			return false;
		}

		bool Fill()
		{
			if (!WaitReadable())
			{
				return false;
			}
			ssize_t Received = 0;
			do
			{
				Received = ::recv(Socket, Buffer, sizeof(Buffer), 0);
			} while (Received < 0 && errno == EINTR);
			Offset = 0;
			Filled = Received > 0 ? size_t(Received) : 0;
			return Received > 0;
		}

		void Describe(int (*Name)(int, sockaddr*, socklen_t*), std::string& Ip, int& Port) const
		{
			sockaddr_storage Address {};
			socklen_t Length = sizeof(Address);
			Port = 0;
			if (Name(Socket, reinterpret_cast<sockaddr*>(&Address), &Length) == 0)
			{
				AddressText(Address, Ip, Port);
			}
		}

		const int Socket;
		const std::chrono::milliseconds ReadTimeout;
		const std::chrono::milliseconds WriteTimeout;
		const FClock::time_point Deadline;
		char Buffer[16 * 1024];
		size_t Offset = 0;
		size_t Filled = 0;
		mutable bool bTimedOut = false;
	};

	// The connection and the request stream of the handler running on this thread.
	thread_local int ConnectionOfThisThread = -1;
	thread_local const FDeadlineStream* StreamOfThisThread = nullptr;

	std::chrono::milliseconds Milliseconds(time_t Seconds, time_t Microseconds)
	{
		return std::chrono::milliseconds(int64(Seconds) * 1000 + int64(Microseconds) / 1000);
	}
}

FCollectorHttpServer::FCollectorHttpServer(std::chrono::milliseconds InRequestTimeout, std::function<void(int32)> InOnTimedOut)
	: RequestTimeout(InRequestTimeout)
	, OnTimedOut(std::move(InOnTimedOut))
{
}

bool FCollectorHttpServer::SetListenBacklog(int32 Backlog)
{
	// Listening again on a listening socket only changes its backlog.
	return ::listen(svr_sock_, Backlog) == 0;
}

bool FCollectorHttpServer::CloseConnectionWithoutAnswer()
{
	// Shutting down rather than closing leaves the descriptor to the connection's loop, which
	// closes it once the answer cannot be written.
	return ConnectionOfThisThread >= 0 && ::shutdown(ConnectionOfThisThread, SHUT_RDWR) == 0;
}

bool FCollectorHttpServer::HasRequestTimedOut()
{
	return StreamOfThisThread && StreamOfThisThread->TimedOut();
}

bool FCollectorHttpServer::WaitForRequest(socket_t Socket) const
{
	// In short steps, so that a stopping server is noticed soon.
	const FClock::time_point End = FClock::now() + std::chrono::seconds(keep_alive_timeout_sec_);
	while (svr_sock_ != INVALID_SOCKET)
	{
		const auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(End - FClock::now());
		if (WaitFor(Socket, POLLIN, std::min(Left, std::chrono::milliseconds(50))))
		{
			return true;
		}
		if (Left.count() <= 0)
		{
			return false;
		}
	}
	return false;
}

bool FCollectorHttpServer::process_and_close_socket(socket_t Socket)
{
	ConnectionOfThisThread = Socket;
	bool bServed = false;
	for (size_t Left = keep_alive_max_count_; Left > 0 && WaitForRequest(Socket); --Left)
	{
		FDeadlineStream Stream(Socket, Milliseconds(read_timeout_sec_, read_timeout_usec_), Milliseconds(write_timeout_sec_, write_timeout_usec_),
			FClock::now() + RequestTimeout);
		StreamOfThisThread = &Stream;
		bool bClosed = false;
		bServed = process_request(Stream, Left == 1, bClosed, nullptr);
		StreamOfThisThread = nullptr;
		if (Stream.TimedOut())
		{
			std::string Ip;
			int Port = 0;
			Stream.get_remote_ip_and_port(Ip, Port);
			OnTimedOut(Port);
			break;
		}
		if (!bServed || bClosed)
		{
			break;
		}
	}
	ConnectionOfThisThread = -1;
	::shutdown(Socket, SHUT_RDWR);
	::close(Socket);
	return bServed;
}
