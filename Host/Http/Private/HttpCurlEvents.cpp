// The multi handle on an epoll set: libcurl's socket and timer callbacks, the wait and the wake-up.
#include "HttpCurlEvents.h"

#include "HttpModule.h"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <iterator>
#include <type_traits>

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

static_assert(std::is_same_v<curl_socket_t, int>, "the socket callback is declared with an int socket");

namespace
{
	// What libcurl is told about a ready socket. A socket in error or hung up is reported as ready
	// both ways, so that the transfer on it meets the error whichever way it is going; otherwise
	// epoll would report it again and again to a transfer that looks only for the other way.
	int ReadyBits(uint32_t Events)
	{
		if (Events & (EPOLLERR | EPOLLHUP))
		{
			return CURL_CSELECT_IN | CURL_CSELECT_OUT | ((Events & EPOLLERR) ? CURL_CSELECT_ERR : 0);
		}
		return ((Events & (EPOLLIN | EPOLLRDHUP)) ? CURL_CSELECT_IN : 0) | ((Events & EPOLLOUT) ? CURL_CSELECT_OUT : 0);
	}
}

FHttpCurlEvents::~FHttpCurlEvents()
{
	// First, while the epoll set still exists: libcurl tells the socket callback what it closes.
	if (Multi)
	{
		curl_multi_cleanup(Multi);
	}
	for (const int Fd : { Epoll, WakeFd })
	{
		if (Fd >= 0)
		{
			close(Fd);
		}
	}
}

bool FHttpCurlEvents::Init()
{
	Epoll = epoll_create1(EPOLL_CLOEXEC);
	WakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
	epoll_event Wakeup{};
	Wakeup.events = EPOLLIN;
	Wakeup.data.fd = WakeFd;
	if (Epoll < 0 || WakeFd < 0 || epoll_ctl(Epoll, EPOLL_CTL_ADD, WakeFd, &Wakeup) != 0)
	{
		HOST_LOG(LogHttp, Error, TEXT("Could not make the HTTP worker's epoll set (errno %d); HTTP requests will fail."), errno);
		return false;
	}
	Multi = curl_multi_init();
	if (!Multi)
	{
		HOST_LOG(LogHttp, Error, TEXT("libcurl could not make a multi handle; HTTP requests will fail."));
		return false;
	}
	curl_multi_setopt(Multi, CURLMOPT_SOCKETFUNCTION, &FHttpCurlEvents::OnSocket);
	curl_multi_setopt(Multi, CURLMOPT_SOCKETDATA, this);
	curl_multi_setopt(Multi, CURLMOPT_TIMERFUNCTION, &FHttpCurlEvents::OnTimer);
	curl_multi_setopt(Multi, CURLMOPT_TIMERDATA, this);
	return true;
}

bool FHttpCurlEvents::Add(CURL* Easy)
{
	return curl_multi_add_handle(Multi, Easy) == CURLM_OK;
}

void FHttpCurlEvents::Remove(CURL* Easy)
{
	curl_multi_remove_handle(Multi, Easy);
}

void FHttpCurlEvents::RunDue()
{
	if (Due > FClock::now())
	{
		return;
	}
	// Cleared first: libcurl sets the next timeout from inside the call.
	Due = FClock::time_point::max();
	int Running = 0;
	curl_multi_socket_action(Multi, CURL_SOCKET_TIMEOUT, 0, &Running);
}

void FHttpCurlEvents::Wait(int MaxWaitMs)
{
	int WaitMs = MaxWaitMs;
	if (Due != FClock::time_point::max())
	{
		// Rounded up, so that the wait never ends just before the timeout and spins.
		const auto Left = std::chrono::ceil<std::chrono::milliseconds>(Due - FClock::now()).count();
		WaitMs = int(std::clamp<decltype(Left)>(Left, 0, MaxWaitMs));
	}
	epoll_event Ready[16];
	const int Count = epoll_wait(Epoll, Ready, int(std::size(Ready)), WaitMs);
	for (int Index = 0; Index < Count; ++Index)
	{
		const int Fd = Ready[Index].data.fd;
		if (Fd == WakeFd)
		{
			uint64_t Value = 0;
			[[maybe_unused]] const ssize_t Read = read(WakeFd, &Value, sizeof(Value));
			continue;
		}
		// A socket that an earlier action of this round closed is unknown to libcurl, which
		// ignores it; one whose number a new socket took meanwhile gets a readiness it may not
		// have, which non-blocking reads and writes shrug off.
		int Running = 0;
		curl_multi_socket_action(Multi, Fd, ReadyBits(Ready[Index].events), &Running);
	}
}

void FHttpCurlEvents::Wake()
{
	const uint64_t One = 1;
	[[maybe_unused]] const ssize_t Written = write(WakeFd, &One, sizeof(One));
}

bool FHttpCurlEvents::NextDone(CURL*& Easy, int& CurlCode)
{
	int Left = 0;
	while (CURLMsg* Message = curl_multi_info_read(Multi, &Left))
	{
		if (Message->msg == CURLMSG_DONE)
		{
			Easy = Message->easy_handle;
			CurlCode = int(Message->data.result);
			return true;
		}
	}
	return false;
}

int FHttpCurlEvents::OnSocket(CURL* /*Easy*/, int Socket, int What, void* User, void* SocketData)
{
	static_cast<FHttpCurlEvents*>(User)->Watch(Socket, What, SocketData != nullptr);
	return 0;
}

int FHttpCurlEvents::OnTimer(CURLM* /*Multi*/, long TimeoutMs, void* User)
{
	FHttpCurlEvents& Self = *static_cast<FHttpCurlEvents*>(User);
	// Capped, so that no value can overflow the clock; Wait caps its sleep far lower anyway.
	constexpr long MaxTimeoutMs = 24L * 3600 * 1000;
	Self.Due = TimeoutMs < 0 ? FClock::time_point::max() : FClock::now() + std::chrono::milliseconds(std::min(TimeoutMs, MaxTimeoutMs));
	return 0;
}

void FHttpCurlEvents::Watch(int Socket, int What, bool bWatched)
{
	if (What == CURL_POLL_REMOVE)
	{
		// Fails harmlessly when the socket is closed already: closing took it out of the set.
		epoll_ctl(Epoll, EPOLL_CTL_DEL, Socket, nullptr);
		return;
	}
	epoll_event Interest{};
	Interest.events = ((What & CURL_POLL_IN) ? uint32_t(EPOLLIN) : 0u) | ((What & CURL_POLL_OUT) ? uint32_t(EPOLLOUT) : 0u);
	Interest.data.fd = Socket;
	// libcurl keeps a mark per socket for us (null until it is set), which saves asking epoll
	// whether the socket is in the set; the fallbacks cover a socket number that was closed and
	// reused behind libcurl's back.
	const int First = bWatched ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
	const int Second = bWatched ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
	const int Missed = bWatched ? ENOENT : EEXIST;
	if (epoll_ctl(Epoll, First, Socket, &Interest) == 0 || (errno == Missed && epoll_ctl(Epoll, Second, Socket, &Interest) == 0))
	{
		if (!bWatched)
		{
			curl_multi_assign(Multi, Socket, this);
		}
		return;
	}
	HOST_LOG(LogHttp, Warning, TEXT("Could not watch an HTTP socket (errno %d); its transfer may end at its timeout."), errno);
}
