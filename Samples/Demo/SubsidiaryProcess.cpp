/*
 * Holds both ends of the helper: the game starts the demo again with its group id, process id and
 * store directory, and that child writes its properties into a store of the same group. The child
 * answers with a line that starts with "helper done" and with its exit code. WaitUntilDone needs
 * both, the line and a code of 0, to report success.
 */
#include "SubsidiaryProcess.h"

#include "GameLoop.h"

#include <iostream>

namespace
{
	constexpr int32 HelperFrames = 5 * FGameLoop::FramesPerSecond;
	constexpr int32 FramesPerTask = 20;

	std::string MakeDoneLine(int32 Tasks)
	{
		return "helper done: " + std::to_string(Tasks) + " tasks";
	}
}

FSubsidiaryProcess::FSubsidiaryProcess(const FDemoOptions& Options, const FGameSession& Session, const std::string& StoreDir)
{
	FDemoOptions ChildOptions;
	ChildOptions.Role = EDemoRole::Subsidiary;
	ChildOptions.StoreDir = StoreDir;
	ChildOptions.GroupId = Session.GetGroupId().ToUTF8();
	ChildOptions.PrincipalPid = FUnixPlatformProcess::GetCurrentProcessId();
	ChildOptions.bVerbose = Options.bVerbose;
	ChildOptions.bRealTime = Options.bRealTime;
	ChildOptions.HostSwitches = Options.HostSwitches;
	Child = std::make_unique<FDemoChildProcess>(MakeChildArguments(ChildOptions));
}

bool FSubsidiaryProcess::WaitUntilDone(double TimeoutSeconds, std::string& OutError)
{
	if (!Child->IsStarted())
	{
		OutError = "the helper process did not start";
		return false;
	}
	std::string Line;
	// Lines before the done line are read and dropped; reading stops once it is found or no
	// further line comes.
	while (DoneLine.empty() && Child->ReadLine(Line, TimeoutSeconds))
	{
		DoneLine = Line.rfind("helper done", 0) == 0 ? Line : DoneLine;
	}
	int Result = 0;
	if (!Child->Wait(TimeoutSeconds, Result))
	{
		OutError = "the helper process did not end in time";
		return false;
	}
	if (Result != 0 || DoneLine.empty())
	{
		OutError = "the helper process ended with " + std::to_string(Result) + (DoneLine.empty() ? " before it was done" : "");
		return false;
	}
	return true;
}

int RunSubsidiaryProcess(const FDemoOptions& Options)
{
	FGameLoop Loop;
	FAnalyticsSessionSummaryManager SummaryManager(HelperProcessName, FString::FromUTF8(Options.GroupId.c_str()), Options.PrincipalPid,
		FString::FromUTF8(Options.StoreDir.c_str()));
	TSharedPtr<FAnalyticsPropertyStore> Store = SummaryManager.MakeStore(1024);
	if (!Store.IsValid())
	{
		std::cerr << "vq-demo helper: no property store could be made in " << Options.StoreDir << "\n";
		return 1;
	}
	// Set to abnormal first and replaced only after the loop, so a helper that dies midway never
	// records a normal shutdown.
	Store->Set(FAnalyticsSessionSummaryManager::ShutdownTypeCodeProperty.Key, int32(EAnalyticsSessionShutdownType::AbnormalShutdown));
	Store->Set(TEXT("HelperKind"), TEXT("ShaderCompileWorker"));

	int32 Tasks = 0;
	Loop.RunFrames(HelperFrames, [&](int32 Frame) {
		// One task completes on each frame divisible by 20: frame 40 counts, frame 41 does not.
		if (Frame % FramesPerTask == 0)
		{
			Store->Set(TEXT("HelperTasksCompleted"), ++Tasks);
		}
		SummaryManager.Tick();
	});

	Store->Set(FAnalyticsSessionSummaryManager::ShutdownTypeCodeProperty.Key, int32(EAnalyticsSessionShutdownType::Shutdown));
	// The final shutdown code is flushed and the store released before the manager shuts down.
	Store->Flush();
	Store.Reset();
	// The game still runs, so this leaves the helper's file for the game's own Shutdown.
	SummaryManager.Shutdown(false);
	std::cout << MakeDoneLine(Tasks) << std::endl;
	return 0;
}
