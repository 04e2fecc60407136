// Logging: categories with a default and a compiled maximum verbosity, the HOST_LOG macro and the
// output devices that receive each line. A message is formatted only when its category lets its
// level through. By default lines go to standard error as "Category: Verbosity: message" (for the
// Log level "Category: message"). Fatal always writes its line and then aborts the process.
//
// Threads: logging and category changes may happen on any thread; each line reaches every device
// whole, one line at a time.
#pragma once

#include "HostString.h"

#include <atomic>
#include <type_traits>

namespace ELogVerbosity
{
	enum Type : uint8
	{
		NoLogging = 0,
		Fatal,
		Error,
		Warning,
		Display,
		Log,
		Verbose,
		VeryVerbose,
		All = VeryVerbose,
	};

	HOSTCORE_API const TCHAR* ToString(Type Verbosity);
}

class HOSTCORE_API FLogCategoryBase
{
public:
	// Registers the category by name, so verbosity commands reach it (see ApplyVerbosityCommands).
	FLogCategoryBase(const TCHAR* Name, ELogVerbosity::Type Default, ELogVerbosity::Type CompileTime);
	~FLogCategoryBase();
	FLogCategoryBase(const FLogCategoryBase&) = delete;
	FLogCategoryBase& operator=(const FLogCategoryBase&) = delete;

	// True when a message of this level would not be written.
	bool IsSuppressed(ELogVerbosity::Type Verbosity) const { return Verbosity > Current.load(std::memory_order_relaxed); }
	// Sets the runtime level, capped at the compiled maximum.
	void SetVerbosity(ELogVerbosity::Type Verbosity);
	ELogVerbosity::Type GetVerbosity() const { return ELogVerbosity::Type(Current.load(std::memory_order_relaxed)); }
	const FString& GetCategoryName() const { return Name; }

private:
	FString Name;
	ELogVerbosity::Type CompileTimeVerbosity;
	std::atomic<uint8> Current;
};

template <ELogVerbosity::Type DefaultVerbosity, ELogVerbosity::Type CompileTimeMaximum>
struct TLogCategory : public FLogCategoryBase
{
	static constexpr ELogVerbosity::Type CompileTimeVerbosity = CompileTimeMaximum;
	explicit TLogCategory(const TCHAR* InName) : FLogCategoryBase(InName, DefaultVerbosity, CompileTimeMaximum) {}
};

// Declares a category shared across libraries (Api is the owning library's export macro).
#define HOST_DECLARE_LOG_CATEGORY(Api, CategoryName, DefaultVerbosity, CompileTimeVerbosity) \
	struct FLogCategory##CategoryName : public TLogCategory<ELogVerbosity::DefaultVerbosity, ELogVerbosity::CompileTimeVerbosity> \
	{ \
		FLogCategory##CategoryName() : TLogCategory(TEXT(#CategoryName)) {} \
	}; \
	extern Api FLogCategory##CategoryName CategoryName;
#define HOST_DEFINE_LOG_CATEGORY(CategoryName) FLogCategory##CategoryName CategoryName;
// A category private to one source file.
#define HOST_DEFINE_LOG_CATEGORY_STATIC(CategoryName, DefaultVerbosity, CompileTimeVerbosity) \
	static struct FLogCategory##CategoryName : public TLogCategory<ELogVerbosity::DefaultVerbosity, ELogVerbosity::CompileTimeVerbosity> \
	{ \
		FLogCategory##CategoryName() : TLogCategory(TEXT(#CategoryName)) {} \
	} CategoryName;

// Receives every line that a category lets through.
class HOSTCORE_API FOutputDevice
{
public:
	virtual ~FOutputDevice() = default;
	// Called under the log lock, so devices need no lock of their own; must not log.
	virtual void Serialize(const TCHAR* Message, ELogVerbosity::Type Verbosity, const FString& Category) = 0;
};

namespace HostLog
{
	// Adds or removes a device; the caller keeps ownership and removes it before destroying it.
	HOSTCORE_API void AddOutputDevice(FOutputDevice* Device);
	HOSTCORE_API void RemoveOutputDevice(FOutputDevice* Device);
	// Turns the default standard-error device on or off.
	HOSTCORE_API void SetStandardErrorEnabled(bool bEnabled);
	// Sets categories' levels from text such as "LogAnalytics Verbose, LogHttp Warning" (names and
	// levels ignoring case; levels as ELogVerbosity names, or Off). A category made later, by a
	// library loaded later, gets its level when it registers. An entry that is not a name and a
	// level is skipped with a warning. The environment variable AVQ_LOGCMDS is applied when the
	// first category registers, and -LogCmds="..." each time FCommandLine::Set is given one.
	HOSTCORE_API void ApplyVerbosityCommands(const FString& Commands);
	// The standard line form of one message.
	HOSTCORE_API FString FormatLine(const FString& Category, ELogVerbosity::Type Verbosity, const FString& Message);
	HOSTCORE_API void Write(const FLogCategoryBase& Category, ELogVerbosity::Type Verbosity, const FString& Message);
	[[noreturn]] HOSTCORE_API void WriteFatal(const FLogCategoryBase& Category, const FString& Message);
}

// True when Category would write a message of this Verbosity (a bare word such as Warning).
#define HOST_LOG_ACTIVE(Category, Verbosity) \
	(ELogVerbosity::Verbosity <= std::remove_reference_t<decltype(Category)>::CompileTimeVerbosity && !(Category).IsSuppressed(ELogVerbosity::Verbosity))

#define HOST_LOG(Category, Verbosity, Format, ...) \
	do \
	{ \
		if constexpr (ELogVerbosity::Verbosity == ELogVerbosity::Fatal) \
		{ \
			HostLog::WriteFatal(Category, FString::Printf(Format, ##__VA_ARGS__)); \
		} \
		else if constexpr (ELogVerbosity::Verbosity <= std::remove_reference_t<decltype(Category)>::CompileTimeVerbosity) \
		{ \
			if (!(Category).IsSuppressed(ELogVerbosity::Verbosity)) \
			{ \
				HostLog::Write(Category, ELogVerbosity::Verbosity, FString::Printf(Format, ##__VA_ARGS__)); \
			} \
		} \
	} while (0)

// The host's general category, and assertions that stop the process for states that correct
// callers never produce.
HOST_DECLARE_LOG_CATEGORY(HOSTCORE_API, LogHost, Log, VeryVerbose)

#define HOST_CHECK(Expression) \
	do \
	{ \
		if (!(Expression)) \
		{ \
			HostLog::WriteFatal(LogHost, FString::Printf(TEXT("Assertion failed: %s [%s:%d]"), #Expression, __FILE__, __LINE__)); \
		} \
	} while (0)

#define HOST_CHECKF(Expression, Format, ...) \
	do \
	{ \
		if (!(Expression)) \
		{ \
			HostLog::WriteFatal(LogHost, FString::Printf(TEXT("Assertion failed: %s [%s:%d] "), #Expression, __FILE__, __LINE__) + FString::Printf(Format, ##__VA_ARGS__)); \
		} \
	} while (0)
