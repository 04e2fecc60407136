// Helpers for the collector tests: a collector running on a free loopback port, requests to it
// through a real HTTP client, and the URL of each protocol with a fixed identity.
//
// Threads: an object belongs to the test's thread; the requests block until answered.
#pragma once

#include "CollectorServer.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <string>
#include <vector>

// The identity parameters of the collector protocol; the session ID needs percent-encoding.
inline const std::string CollectorQuery = "SessionID=%7BS1%7D&AppID=demo&AppVersion=1.0&UserID=player&AppEnvironment=dev&UploadType=test";
inline const std::string CollectorPath = "/datavane/api/v1/public/data";

class FTestCollector
{
public:
	explicit FTestCollector(FCollectorSettings Settings = FCollectorSettings())
		: Server(std::move(Settings))
	{
		std::string Error;
		bStarted = Server.Start(Error);
		EXPECT_TRUE(bStarted) << Error;
	}

	bool IsStarted() const { return bStarted; }

	// A client of this collector, which closes its connection after every request.
	httplib::Client MakeClient() const
	{
		httplib::Client Client("127.0.0.1", Server.GetPort());
		Client.set_read_timeout(30, 0);
		return Client;
	}

	// POST of Body to the collector path with Query (the default identity when not given).
	httplib::Result Post(const std::string& Body, const std::string& Query = CollectorQuery,
		const std::string& ContentType = "application/json; charset=utf-8") const
	{
		return MakeClient().Post((CollectorPath + "?" + Query).c_str(), Body, ContentType.c_str());
	}

	// POST of Body with the default identity and the header Idempotency-Key: Key.
	httplib::Result PostWithKey(const std::string& Body, const std::string& Key) const
	{
		return MakeClient().Post((CollectorPath + "?" + CollectorQuery).c_str(), {{"Idempotency-Key", Key}}, Body, "application/json; charset=utf-8");
	}

	// GET of "SendEvent.1?" followed by Query.
	httplib::Result Legacy(const std::string& Query) const { return MakeClient().Get(("/SendEvent.1?" + Query).c_str()); }

	std::vector<FStoredEvent> Events() const
	{
		std::vector<FStoredEvent> Rows;
		std::string Error;
		EXPECT_TRUE(Server.GetStore().ReadEvents(Rows, Error)) << Error;
		return Rows;
	}

	FCollectorServer Server;

private:
	bool bStarted = false;
};

// A payload of one event per name, each with the date offset +00:00:01.000 and no attributes.
inline std::string PayloadOf(const std::vector<std::string>& Names)
{
	std::string Body = "{\"Events\":[";
	for (size_t Index = 0; Index < Names.size(); ++Index)
	{
		Body += (Index ? "," : "") + std::string("{\"EventName\":\"") + Names[Index] + "\",\"DateOffset\":\"+00:00:01.000\"}";
	}
	return Body + "]}";
}
