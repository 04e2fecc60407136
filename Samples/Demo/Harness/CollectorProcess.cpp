/*
 * Runs the collector as a child process and learns its address from the first line it prints.
 * Start and Restart both go through Launch, which records the port and URL only after that line
 * was read and accepted. Stop drops the process but keeps the port, which is how Restart can ask
 * for the same one and leave the URL already handed out valid.
 */
#include "CollectorProcess.h"

#include <charconv>
#include <unistd.h>
#include <vector>

namespace
{
	constexpr const char* ListeningPrefix = "listening on http://127.0.0.1:";
	constexpr double StartSeconds = 10.0;

	// The port of the line "listening on http://127.0.0.1:PORT"; 0 for any other line.
	int ReadListeningPort(const std::string& Line)
	{
		const std::string Prefix = ListeningPrefix;
		int Port = 0;
		if (Line.rfind(Prefix, 0) != 0)
		{
			return 0;
		}
		const char* End = Line.data() + Line.size();
		const auto [Stop, Error] = std::from_chars(Line.data() + Prefix.size(), End, Port);
		// The port must be all that follows the prefix: "8080" gives 8080, while "8080/" and
		// "70000" give 0.
		return Error == std::errc() && Stop == End && Port > 0 && Port < 65536 ? Port : 0;
	}
}

FCollectorProcess::FCollectorProcess(std::string InProgram, std::string InDatabasePath, bool bInVerbose)
	: Program(std::move(InProgram))
	, DatabasePath(std::move(InDatabasePath))
	, bVerbose(bInVerbose)
{
}

FCollectorProcess::~FCollectorProcess()
{
	Stop();
}

bool FCollectorProcess::Start(std::string& OutError)
{
	if (access(Program.c_str(), X_OK) != 0)
	{
		OutError = "no collector program at " + Program + " (give its path with --collector PATH)";
		return false;
	}
	// Port 0 lets the program pick a free port, which Launch then reads from its output.
	return Launch(0, OutError);
}

bool FCollectorProcess::Restart(std::string& OutError)
{
	Stop();
	return Launch(Port, OutError);
}

bool FCollectorProcess::Launch(int WantedPort, std::string& OutError)
{
	std::vector<std::string> Args = { "--port", std::to_string(WantedPort), "--db", DatabasePath };
	if (!bVerbose)
	{
		Args.push_back("--quiet");
	}
	Process = std::make_unique<FDemoChildProcess>(Program, Args);
	std::string Line;
	const bool bSaid = Process->IsStarted() && Process->ReadLine(Line, StartSeconds);
	const int SaidPort = bSaid ? ReadListeningPort(Line) : 0;
	// On a restart another port counts as a failure, since providers still send to the old URL.
	if (SaidPort == 0 || (WantedPort != 0 && SaidPort != WantedPort))
	{
		OutError = Program + " did not start" + (bSaid ? " (it said \"" + Line + "\")" : std::string());
		// Destroying the object also kills a child that runs but did not report a usable address.
		Process.reset();
		return false;
	}
	Port = SaidPort;
	Url = "http://127.0.0.1:" + std::to_string(Port) + "/";
	return true;
}

void FCollectorProcess::Stop()
{
	if (Process)
	{
		int Result = 0;
		Process->Kill(SIGTERM);
		Process->Wait(10.0, Result);
		// If the program has not ended within the 10 s, the destructor run here kills it with
		// SIGKILL.
		Process.reset();
	}
}
