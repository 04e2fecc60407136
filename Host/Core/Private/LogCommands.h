// The registry of log categories by name and the verbosity commands that set their levels: from
// HostLog::ApplyVerbosityCommands, the environment (AVQ_LOGCMDS) and the command line (-LogCmds).
// A command for a name that no category has yet waits for it.
//
// Threads: any thread; one lock guards the registry and the waiting commands.
#pragma once

#include "Logging.h"

namespace HostLogCommands
{
	// Called by each category as it is made and destroyed (categories are static objects of the
	// libraries that define them). Registering applies a waiting command for its name.
	void Register(FLogCategoryBase& Category);
	void Unregister(FLogCategoryBase& Category);
	// The value of -LogCmds= in CommandLine, applied when there is one.
	void ApplyFromCommandLine(const TCHAR* CommandLine);
}
