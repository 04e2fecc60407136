// The server of HttpRetryBenchmark and WorkloadBenchmark, run as its own process so that its
// threads do not share the benchmark's CPU time and scheduler accounting: a cpp-httplib server on
// 127.0.0.1 that answers every POST with "ok". It binds a free port, writes that port as one line
// on standard output, and serves until its standard input closes (so it never outlives a
// benchmark that crashed) or it gets SIGTERM. It keeps nothing, so it then exits at once, without
// waiting for kept-alive connections that its client has not closed.
#include <httplib.h>

#include <csignal>
#include <cstdio>
#include <thread>

#include <unistd.h>

namespace
{
	void StopOnSignal(int)
	{
		_exit(0);
	}

	// Returns once standard input reaches its end or fails.
	void WaitForInputToClose()
	{
		char Buffer[64];
		while (read(STDIN_FILENO, Buffer, sizeof(Buffer)) > 0)
		{
		}
	}
}

int main()
{
	httplib::Server Server;
	Server.set_tcp_nodelay(true);
	Server.set_keep_alive_max_count(1000000);
	Server.set_keep_alive_timeout(60);
	Server.Post(".*", [](const httplib::Request&, httplib::Response& Response) { Response.set_content("ok", "text/plain"); });
	const int Port = Server.bind_to_any_port("127.0.0.1");
	if (Port <= 0)
	{
		std::fprintf(stderr, "HttpBenchServer: could not bind a port on 127.0.0.1\n");
		return 1;
	}
	std::signal(SIGTERM, StopOnSignal);
	std::signal(SIGPIPE, SIG_IGN);
	std::printf("%d\n", Port);
	std::fflush(stdout);
	std::thread Watcher([]() {
		WaitForInputToClose();
		_exit(0);
	});
	Watcher.detach();
	Server.listen_after_bind();
	return 0;
}
