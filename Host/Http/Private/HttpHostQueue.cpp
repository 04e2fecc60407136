/*
 * Counts the running transfers per host key and parks the surplus in a queue for each host. Admit
 * stores the key in the transfer, and Release and RemoveWaiting find the host by it, so Admit
 * comes first. Each admitted transfer, or one that Release returned, owes one Release.
 */
#include "HttpHostQueue.h"

#include <algorithm>

namespace
{
	// "scheme://host:port" of a URL, lower-cased.
	std::string HostKey(const std::string& Url)
	{
		const size_t Scheme = Url.find("://");
		const size_t HostStart = Scheme == std::string::npos ? 0 : Scheme + 3;
		std::string Key = Url.substr(0, Url.find_first_of("/?#", HostStart));
		// ASCII only, as host names and schemes are compared; no locale is looked at per request.
		std::transform(Key.begin(), Key.end(), Key.begin(), [](char C) { return C >= 'A' && C <= 'Z' ? char(C - 'A' + 'a') : C; });
		return Key;
	}
}

bool FHttpHostQueue::Admit(const TSharedPtr<FHttpTransfer>& Transfer)
{
	Transfer->HostKey = HostKey(Transfer->Url);
	FHost& Host = Hosts[Transfer->HostKey];
	if (Limit <= 0 || Host.Running < Limit)
	{
		++Host.Running;
		return true;
	}
	Host.Waiting.push_back(Transfer);
	return false;
}

TSharedPtr<FHttpTransfer> FHttpHostQueue::Release(const FHttpTransfer& Transfer)
{
	auto Found = Hosts.find(Transfer.HostKey);
	if (Found == Hosts.end())
	{
		return nullptr;
	}
	FHost& Host = Found->second;
	if (!Host.Waiting.empty())
	{
		// The place passes straight to the next transfer, so Running stays as it is.
		TSharedPtr<FHttpTransfer> Next = std::move(Host.Waiting.front());
		Host.Waiting.pop_front();
		return Next;
	}
	// Dropping a host with nothing running or waiting keeps the map from growing with every host
	// ever used.
	if (--Host.Running <= 0)
	{
		Hosts.erase(Found);
	}
	return nullptr;
}

bool FHttpHostQueue::RemoveWaiting(const FHttpTransfer& Transfer)
{
	auto Found = Hosts.find(Transfer.HostKey);
	if (Found == Hosts.end())
	{
		return false;
	}
	std::deque<TSharedPtr<FHttpTransfer>>& Waiting = Found->second.Waiting;
	auto Entry = std::find_if(Waiting.begin(), Waiting.end(), [&Transfer](const TSharedPtr<FHttpTransfer>& Held) { return Held.Get() == &Transfer; });
	if (Entry == Waiting.end())
	{
		return false;
	}
	Waiting.erase(Entry);
	return true;
}

std::vector<TSharedPtr<FHttpTransfer>> FHttpHostQueue::TakeAllWaiting()
{
	std::vector<TSharedPtr<FHttpTransfer>> All;
	// The hosts and their Running counts stay, since transfers still running will call Release
	// later.
	for (auto& [Key, Host] : Hosts)
	{
		std::move(Host.Waiting.begin(), Host.Waiting.end(), std::back_inserter(All));
		Host.Waiting.clear();
	}
	return All;
}
