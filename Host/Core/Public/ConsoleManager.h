// Console variables: named settings of type bool, int32, float or FString that code registers
// (usually through a static TAutoConsoleVariable or FAutoConsoleVariableRef) and that anyone can
// find by name, ignoring case, and set from text. A variable either owns its value or is bound to
// a variable of the caller's. Registering a name that is taken logs a warning and gives a working
// variable that lookups do not find.
//
// Threads: registration, lookup and Set may happen on any thread. Owned values are read and
// written atomically (strings under a lock); a bound variable is read and written directly, as
// safe as the caller's variable is.
#pragma once

#include "HostString.h"

#include <type_traits>

enum EConsoleVariableFlags : uint32
{
	ECVF_Default = 0,
};

class HOSTCORE_API IConsoleVariable
{
public:
	virtual ~IConsoleVariable() = default;
	// Sets the value from text: bool as FString::ToBool reads it, numbers in decimal, strings as
	// given. Text that is not a number leaves a number unchanged and logs a warning.
	virtual void Set(const TCHAR* Value) = 0;
	// The value converted: numbers to bool as non-zero, text as FString::ToBool / decimal.
	virtual bool GetBool() const = 0;
	virtual int32 GetInt() const = 0;
	virtual float GetFloat() const = 0;
	virtual FString GetString() const = 0;
	virtual const FString& GetName() const = 0;
	virtual const FString& GetHelp() const = 0;
	virtual uint32 GetFlags() const = 0;
};

class HOSTCORE_API IConsoleManager
{
public:
	// The process's manager (one for every library of the process).
	static IConsoleManager& Get();
	virtual ~IConsoleManager() = default;

	// The variable registered under Name (ignoring case), or null.
	virtual IConsoleVariable* FindConsoleVariable(const TCHAR* Name) const = 0;

	// Register a variable that owns its value; the manager owns the returned object until
	// UnregisterConsoleObject.
	virtual IConsoleVariable* RegisterConsoleVariable(const TCHAR* Name, bool Default, const TCHAR* Help, uint32 Flags = ECVF_Default) = 0;
	virtual IConsoleVariable* RegisterConsoleVariable(const TCHAR* Name, int32 Default, const TCHAR* Help, uint32 Flags = ECVF_Default) = 0;
	virtual IConsoleVariable* RegisterConsoleVariable(const TCHAR* Name, float Default, const TCHAR* Help, uint32 Flags = ECVF_Default) = 0;
	virtual IConsoleVariable* RegisterConsoleVariable(const TCHAR* Name, const FString& Default, const TCHAR* Help, uint32 Flags = ECVF_Default) = 0;
	IConsoleVariable* RegisterConsoleVariable(const TCHAR* Name, const TCHAR* Default, const TCHAR* Help, uint32 Flags = ECVF_Default)
	{
		return RegisterConsoleVariable(Name, FString(Default), Help, Flags);
	}

	// Register a variable bound to Ref, which must outlive the registration.
	virtual IConsoleVariable* RegisterConsoleVariableRef(const TCHAR* Name, bool& Ref, const TCHAR* Help, uint32 Flags = ECVF_Default) = 0;
	virtual IConsoleVariable* RegisterConsoleVariableRef(const TCHAR* Name, int32& Ref, const TCHAR* Help, uint32 Flags = ECVF_Default) = 0;
	virtual IConsoleVariable* RegisterConsoleVariableRef(const TCHAR* Name, float& Ref, const TCHAR* Help, uint32 Flags = ECVF_Default) = 0;
	virtual IConsoleVariable* RegisterConsoleVariableRef(const TCHAR* Name, FString& Ref, const TCHAR* Help, uint32 Flags = ECVF_Default) = 0;

	// Removes the variable from lookups and destroys it; null is ignored.
	virtual void UnregisterConsoleObject(IConsoleVariable* Variable) = 0;
};

// A registered variable of type T (bool, int32, float, FString) that owns its value; registered
// in the constructor, unregistered in the destructor (so a static one lives as long as its
// library is loaded).
template <typename T>
class TAutoConsoleVariable
{
public:
	TAutoConsoleVariable(const TCHAR* Name, const T& Default, const TCHAR* Help, uint32 Flags = ECVF_Default)
		: Variable(IConsoleManager::Get().RegisterConsoleVariable(Name, Default, Help, Flags))
	{
	}
	~TAutoConsoleVariable() { IConsoleManager::Get().UnregisterConsoleObject(Variable); }
	TAutoConsoleVariable(const TAutoConsoleVariable&) = delete;
	TAutoConsoleVariable& operator=(const TAutoConsoleVariable&) = delete;

	// The current value; any thread.
	T GetValueOnAnyThread() const
	{
		if constexpr (std::is_same_v<T, bool>) { return Variable->GetBool(); }
		else if constexpr (std::is_same_v<T, int32>) { return Variable->GetInt(); }
		else if constexpr (std::is_same_v<T, float>) { return Variable->GetFloat(); }
		else { return Variable->GetString(); }
	}
	T GetValueOnGameThread() const { return GetValueOnAnyThread(); }
	IConsoleVariable* AsVariable() const { return Variable; }
	IConsoleVariable* operator->() const { return Variable; }

private:
	IConsoleVariable* Variable;
};

// Registers a variable bound to Ref for the lifetime of this object.
class FAutoConsoleVariableRef
{
public:
	template <typename T>
	FAutoConsoleVariableRef(const TCHAR* Name, T& Ref, const TCHAR* Help, uint32 Flags = ECVF_Default)
		: Variable(IConsoleManager::Get().RegisterConsoleVariableRef(Name, Ref, Help, Flags))
	{
	}
	~FAutoConsoleVariableRef() { IConsoleManager::Get().UnregisterConsoleObject(Variable); }
	FAutoConsoleVariableRef(const FAutoConsoleVariableRef&) = delete;
	FAutoConsoleVariableRef& operator=(const FAutoConsoleVariableRef&) = delete;

	IConsoleVariable* AsVariable() const { return Variable; }
	IConsoleVariable* operator->() const { return Variable; }

private:
	IConsoleVariable* Variable;
};
