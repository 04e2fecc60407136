// The development collector that a run starts: the program vq-collector as a process of its own,
// serving on a free port of 127.0.0.1 and storing into a database file, so that it can be stopped
// (an outage) and started again on the same port with the same events. The program says where it
// listens in its first line of output, "listening on http://127.0.0.1:PORT". Its log line per
// request is left out (--quiet) unless the run is verbose.
//
// Threads: an object belongs to the thread that made it. Start and Restart block until the program
// said where it listens (at most 10 s); Stop until it has ended.
#pragma once

#include "DemoChildProcess.h"

#include <memory>
#include <string>

class FCollectorProcess
{
public:
	// Program: the path of vq-collector; DatabasePath: its database file.
	FCollectorProcess(std::string InProgram, std::string InDatabasePath, bool bInVerbose);
	// Stops the program when it runs.
	~FCollectorProcess();
	FCollectorProcess(const FCollectorProcess&) = delete;
	FCollectorProcess& operator=(const FCollectorProcess&) = delete;

	// Starts the program on a free port. False with the reason when it does not start or does not
	// say where it listens.
	bool Start(std::string& OutError);
	// Ends the program (SIGTERM) and waits for it; its database stays.
	void Stop();
	// Starts it again after Stop, on the port it had. False with the reason, as Start.
	bool Restart(std::string& OutError);

	// The base URL that providers are given ("http://127.0.0.1:PORT/"); empty before Start.
	const std::string& GetUrl() const { return Url; }
	const std::string& GetDatabasePath() const { return DatabasePath; }

private:
	bool Launch(int Port, std::string& OutError);

	const std::string Program;
	const std::string DatabasePath;
	const bool bVerbose;
	std::unique_ptr<FDemoChildProcess> Process;
	int Port = 0;
	std::string Url;
};
