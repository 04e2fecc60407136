// One launch of a host program that records numbered events ("Numbered", attribute "N"), for the
// delivery tests: DeliveryChild <mode> <server url> [--first=N] [--count=N] [--payload=BYTES]
// [--fsize=BYTES] [--settle=1]. Its spool comes from the engine ini it inherits (VQ_ENGINE_INI).
//   session   records --count events from --first, ticking the core ticker every 64 events,
//             flushes (with --settle, waits up to 20 s for its requests to end), prints
//             "stats name=value ...", drops its provider, prints "done" and returns from main
//             (the HTTP module shuts down at exit).
//   endless   prints "ready", then records events from --first for ever, ticking every 64, and
//             writes each number as a line once RecordEvent has returned, one write(2) per line:
//             a kill loses at most the number being recorded.
//   abort, segv   endless until --count events, then abort() or raise(SIGSEGV).
// --payload is MaximumPayloadSize; --fsize sets RLIMIT_FSIZE before anything opens a file.
#include "AnalyticsProviderVQDelivery.h"
#include "AnalyticsVQ.h"
#include "HostHttp.h"
#include "IAnalyticsProviderVQ.h"
#include "Ticker.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
	using FProviderPtr = TSharedPtr<IAnalyticsProviderVQ, ESPMode::ThreadSafe>;

	int64 Option(int ArgCount, char** Args, const char* Name, int64 Default)
	{
		const std::string Prefix = std::string("--") + Name + "=";
		for (int Index = 3; Index < ArgCount; ++Index)
		{
			if (std::strncmp(Args[Index], Prefix.c_str(), Prefix.size()) == 0)
			{
				return std::strtoll(Args[Index] + Prefix.size(), nullptr, 10);
			}
		}
		return Default;
	}

	void Say(const std::string& Line)
	{
		const std::string Text = Line + "\n";
		(void)!::write(STDOUT_FILENO, Text.data(), Text.size());
	}

	void TickFrame()
	{
		++GFrameCounter;
		FTSTicker::GetCoreTicker().Tick(0.016f);
	}

	void RecordNumbered(IAnalyticsProviderVQ& Provider, int64 Number)
	{
		Provider.RecordEvent(TEXT("Numbered"), { FAnalyticsEventAttribute(TEXT("N"), Number) });
	}

	std::string DescribeStats(const FAnalyticsDeliveryStats& Stats)
	{
		char Line[512];
		std::snprintf(Line, sizeof(Line),
			"stats recorded=%llu delivered=%llu spooled=%llu resent=%llu dropped=%llu droppedspoolerror=%llu droppedmemorybound=%llu "
			"failed=%llu spoolerrors=%llu memory=%llu",
			(unsigned long long)Stats.RecordedEvents, (unsigned long long)Stats.DeliveredEvents, (unsigned long long)Stats.SpooledEvents,
			(unsigned long long)Stats.ResentEvents, (unsigned long long)Stats.DroppedEvents, (unsigned long long)Stats.DroppedSpoolError,
			(unsigned long long)Stats.DroppedMemoryBound, (unsigned long long)Stats.FailedRequests, (unsigned long long)Stats.SpoolErrors,
			(unsigned long long)Stats.PayloadBytesInMemory);
		return Line;
	}

	int RunSession(FProviderPtr Provider, int64 First, int64 Count, bool bSettle)
	{
		for (int64 Number = First; Number < First + Count; ++Number)
		{
			RecordNumbered(*Provider, Number);
			if (Number % 64 == 63)
			{
				TickFrame();
			}
		}
		Provider->FlushEvents();
		if (bSettle)
		{
			Provider->BlockUntilFlushed(20.0f);
		}
		Say(DescribeStats(GetAnalyticsDeliveryStats(*Provider)));
		Provider.Reset();
		Say("done");
		return 0;
	}

	[[noreturn]] void RunEndless(IAnalyticsProviderVQ& Provider, int64 First, int64 CrashAfter, const std::string& Mode)
	{
		Say("ready");
		for (int64 Number = First;; ++Number)
		{
			if (Number - First == CrashAfter)
			{
				if (Mode == "segv")
				{
					raise(SIGSEGV);
				}
				abort();
			}
			RecordNumbered(Provider, Number);
			Say(std::to_string(Number));
			if (Number % 64 == 63)
			{
				TickFrame();
			}
		}
	}
}

int main(int ArgCount, char** Args)
{
	if (ArgCount < 3)
	{
		return 2;
	}
	const std::string Mode = Args[1];
	const int64 FileSizeLimit = Option(ArgCount, Args, "fsize", 0);
	if (FileSizeLimit > 0)
	{
		// Log lines written to a regular file past the limit would end the process too, for a
		// reason that is not the spool's.
		struct stat Status{};
		if (fstat(STDERR_FILENO, &Status) == 0 && S_ISREG(Status.st_mode))
		{
			const int Null = open("/dev/null", O_WRONLY | O_CLOEXEC);
			if (Null >= 0)
			{
				dup2(Null, STDERR_FILENO);
				close(Null);
			}
		}
		const rlimit Limit{ rlim_t(FileSizeLimit), rlim_t(FileSizeLimit) };
		if (setrlimit(RLIMIT_FSIZE, &Limit) != 0)
		{
			return 4;
		}
	}
	FModuleManager::Get().LoadModule(TEXT("HTTP"));

	FAnalyticsVQ::Config Config;
	Config.APIKeyVQ = TEXT("ReliabilityKey");
	Config.APIServerVQ = FString::FromUTF8(Args[2]);
	Config.AppVersionVQ = TEXT("1.0");
	Config.MaximumPayloadSize = int32(Option(ArgCount, Args, "payload", -1));
	const FAnalyticsVQ Factory;
	FProviderPtr Provider = Factory.CreateAnalyticsProvider(Config);
	if (!Provider)
	{
		return 3;
	}
	const int64 First = Option(ArgCount, Args, "first", 0);
	const int64 Count = Option(ArgCount, Args, "count", 1000);
	if (Mode == "session")
	{
		return RunSession(std::move(Provider), First, Count, Option(ArgCount, Args, "settle", 0) != 0);
	}
	RunEndless(*Provider, First, Mode == "endless" ? -1 : Count, Mode);
}
