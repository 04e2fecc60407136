// The game's helper process, a subsidiary of the game's process group: the demo starts itself
// again with --role subsidiary, and the helper makes a summary manager of the subsidiary form
// (the game's group id and process id), writes its own session properties and "ShutdownTypeCode"
// into its property store, and shuts its part of the session down while the game still runs.
// Nothing is sent then; the game's own Shutdown later merges the helper's file into the session
// summary. The helper has no provider of its own: what it knows reaches the collector only through
// that summary.
//
// Threads: both sides run on their process's main thread (the one that drives the core ticker).
#pragma once

#include "DemoChildProcess.h"
#include "DemoOptions.h"
#include "GameSession.h"

#include <memory>
#include <string>

// The process name of the helper in its store file, and in the summary's renamed keys.
inline constexpr const TCHAR* HelperProcessName = TEXT("vq-demo-helper");

// The game's side: starts the helper and learns how it ended.
class FSubsidiaryProcess
{
public:
	// Starts the helper as a subsidiary of Session's group, writing into StoreDir.
	FSubsidiaryProcess(const FDemoOptions& Options, const FGameSession& Session, const std::string& StoreDir);

	bool IsStarted() const { return Child->IsStarted(); }
	// Waits up to TimeoutSeconds for the helper to end. True when it ended well, having said what
	// it wrote; false with the reason otherwise.
	bool WaitUntilDone(double TimeoutSeconds, std::string& OutError);

	// The helper's last line: what it wrote into its store.
	const std::string& GetDoneLine() const { return DoneLine; }

private:
	std::unique_ptr<FDemoChildProcess> Child;
	std::string DoneLine;
};

// The helper's side, run by main for --role subsidiary: the process's exit code.
int RunSubsidiaryProcess(const FDemoOptions& Options);
