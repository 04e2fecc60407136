/*
 * Sends log messages to standard error and to the added output devices, and caps each category's
 * level at its compile-time limit. Write and WriteFatal both go through Deliver, which holds the
 * router's lock while it prints and calls the devices, so messages from different threads come out
 * one after another. Categories register themselves with HostLogCommands on construction and leave
 * it on destruction.
 */
#include "Logging.h"

#include "HostMutex.h"
#include "LogCommands.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

HOST_DEFINE_LOG_CATEGORY(LogHost)

const TCHAR* ELogVerbosity::ToString(Type Verbosity)
{
	switch (Verbosity)
	{
	case Fatal: return TEXT("Fatal");
	case Error: return TEXT("Error");
	case Warning: return TEXT("Warning");
	case Display: return TEXT("Display");
	case Log: return TEXT("Log");
	case Verbose: return TEXT("Verbose");
	case VeryVerbose: return TEXT("VeryVerbose");
	default: return TEXT("NoLogging");
	}
}

// Current is set before the body runs, because Register may call SetVerbosity at once for a
// waiting command.
FLogCategoryBase::FLogCategoryBase(const TCHAR* InName, ELogVerbosity::Type Default, ELogVerbosity::Type CompileTime)
	: Name(InName), CompileTimeVerbosity(CompileTime), Current(uint8(std::min(Default, CompileTime)))
{
	HostLogCommands::Register(*this);
}

FLogCategoryBase::~FLogCategoryBase()
{
	HostLogCommands::Unregister(*this);
}

void FLogCategoryBase::SetVerbosity(ELogVerbosity::Type Verbosity)
{
	Current.store(uint8(std::min(Verbosity, CompileTimeVerbosity)), std::memory_order_relaxed);
}

namespace
{
	struct FLogRouter
	{
		FMutex Lock;
		std::vector<FOutputDevice*> Devices GUARDED_BY(Lock);
		bool bStandardError GUARDED_BY(Lock) = true;
	};

	FLogRouter& Router()
	{
		// Never destroyed: static destructors of other libraries may still log.
		static FLogRouter* Instance = new FLogRouter;
		return *Instance;
	}

	void Deliver(const FString& Category, ELogVerbosity::Type Verbosity, const FString& Message)
	{
		FLogRouter& R = Router();
		// Held across the Serialize calls, so RemoveOutputDevice waits for a delivery in progress.
		// A device that logs from Serialize would ask for this lock again.
		const FScopeLock Guard(R.Lock);
		// Fatal is printed even with standard error switched off, since WriteFatal aborts right
		// after.
		if (R.bStandardError || Verbosity == ELogVerbosity::Fatal)
		{
			const std::string Line = HostLog::FormatLine(Category, Verbosity, Message).ToUTF8() + "\n";
			std::fwrite(Line.data(), 1, Line.size(), stderr);
			std::fflush(stderr);
		}
		for (FOutputDevice* Device : R.Devices)
		{
			Device->Serialize(*Message, Verbosity, Category);
		}
	}
}

void HostLog::AddOutputDevice(FOutputDevice* Device)
{
	FLogRouter& R = Router();
	const FScopeLock Guard(R.Lock);
	R.Devices.push_back(Device);
}

void HostLog::RemoveOutputDevice(FOutputDevice* Device)
{
	FLogRouter& R = Router();
	const FScopeLock Guard(R.Lock);
	std::erase(R.Devices, Device);
}

void HostLog::SetStandardErrorEnabled(bool bEnabled)
{
	FLogRouter& R = Router();
	const FScopeLock Guard(R.Lock);
	R.bStandardError = bEnabled;
}

FString HostLog::FormatLine(const FString& Category, ELogVerbosity::Type Verbosity, const FString& Message)
{
	// The ordinary level is left out: "LogHost: text", but "LogHost: Warning: text".
	if (Verbosity == ELogVerbosity::Log)
	{
		return Category + TEXT(": ") + Message;
	}
	return Category + TEXT(": ") + ELogVerbosity::ToString(Verbosity) + TEXT(": ") + Message;
}

void HostLog::Write(const FLogCategoryBase& Category, ELogVerbosity::Type Verbosity, const FString& Message)
{
	Deliver(Category.GetCategoryName(), Verbosity, Message);
}

void HostLog::WriteFatal(const FLogCategoryBase& Category, const FString& Message)
{
	Deliver(Category.GetCategoryName(), ELogVerbosity::Fatal, Message);
	std::abort();
}
