/*
 * Keeps named variables of type bool, int32, float or FString that can be set from text and read
 * as any of those types. Registering creates a TConsoleVariable, which either owns its value or is
 * bound to a variable of the caller, and lists it by name. Set parses text through FromText, and
 * the getters convert through the overloads that match the stored type. The manager's lock guards
 * only the name table, not the values. A variable lives until it is passed to
 * UnregisterConsoleObject.
 */
#include "ConsoleManager.h"
#include "Containers.h"
#include "HostMutex.h"
#include "IntegerText.h"
#include "Logging.h"

#include <atomic>
#include <cmath>
#include <cstdlib>

HOST_DEFINE_LOG_CATEGORY_STATIC(LogConsoleManager, Log, VeryVerbose)

namespace
{
	bool ParseInt(const FString& Text, int32& Out)
	{
		return ParseInt32(Text.TrimStartAndEnd(), Out);
	}

	bool ParseFloat(const FString& Text, float& Out)
	{
		const std::string Utf8 = Text.TrimStartAndEnd().ToUTF8();
		char* End = nullptr;
		const float Value = std::strtof(Utf8.c_str(), &End);
		// The whole text must be a finite number. Empty text needs its own test, because strtof
		// then stops at the start, which is also the end. "1.5x" is refused for its leftover
		// character, and "1e50" because it overflows to infinity.
		if (Utf8.empty() || End != Utf8.c_str() + Utf8.size() || !std::isfinite(Value))
		{
			return false;
		}
		Out = Value;
		return true;
	}

	int32 FloatToInt(float Value)
	{
		if (std::isnan(Value))
		{
			return 0;
		}
		// Converting a float outside the int32 range is undefined, so such values are clamped
		// first. 2147483647 has no exact float and the constant becomes 2147483648; the largest
		// float below that, 2147483520, still converts exactly.
		return Value >= 2147483647.0f ? INT32_MAX : Value <= -2147483648.0f ? INT32_MIN : int32(Value);
	}

	bool ToBoolValue(bool Value) { return Value; }
	bool ToBoolValue(int32 Value) { return Value != 0; }
	bool ToBoolValue(float Value) { return Value != 0.0f; }
	bool ToBoolValue(const FString& Value) { return Value.ToBool(); }

	int32 ToIntValue(bool Value) { return Value ? 1 : 0; }
	int32 ToIntValue(int32 Value) { return Value; }
	int32 ToIntValue(float Value) { return FloatToInt(Value); }
	// The integer reading comes first because a float loses digits above 2^24, so "16777217" stays
	// exact. Text such as "2.9" gives 2, and text that is no number gives 0.
	int32 ToIntValue(const FString& Value)
	{
		int32 Int = 0;
		float Float = 0.0f;
		return ParseInt(Value, Int) ? Int : ParseFloat(Value, Float) ? FloatToInt(Float) : 0;
	}

	float ToFloatValue(bool Value) { return Value ? 1.0f : 0.0f; }
	float ToFloatValue(int32 Value) { return float(Value); }
	float ToFloatValue(float Value) { return Value; }
	float ToFloatValue(const FString& Value)
	{
		float Float = 0.0f;
		return ParseFloat(Value, Float) ? Float : 0.0f;
	}

	FString ToStringValue(bool Value) { return Value ? TEXT("true") : TEXT("false"); }
	FString ToStringValue(int32 Value) { return FString::Printf(TEXT("%d"), Value); }
	FString ToStringValue(float Value) { return FString::SanitizeFloat(Value); }
	FString ToStringValue(const FString& Value) { return Value; }

	// False means the text does not fit the type. The bool and FString forms accept any text, so
	// only int32 and float variables can refuse a Set.
	bool FromText(const FString& Text, bool& Out) { Out = Text.ToBool(); return true; }
	bool FromText(const FString& Text, int32& Out) { return ParseInt(Text, Out); }
	bool FromText(const FString& Text, float& Out) { return ParseFloat(Text, Out); }
	bool FromText(const FString& Text, FString& Out) { Out = Text; return true; }

	// The value a variable owns: atomic for numbers, under a lock for text.
	template <typename T>
	struct TOwnedValue
	{
		std::atomic<T> Value;
		explicit TOwnedValue(const T& Default) : Value(Default) {}
		// Relaxed order is enough: the value stands alone and no other data is published through
		// it.
		T Load() const { return Value.load(std::memory_order_relaxed); }
		void Store(const T& NewValue) { Value.store(NewValue, std::memory_order_relaxed); }
	};

	template <>
	struct TOwnedValue<FString>
	{
		mutable FMutex Lock;
		FString Value GUARDED_BY(Lock);
		explicit TOwnedValue(const FString& Default) : Value(Default) {}
		// Returns a copy made under the lock, so a reader cannot see text that another thread is
		// still replacing.
		FString Load() const { const FScopeLock Guard(Lock); return Value; }
		void Store(const FString& NewValue) { const FScopeLock Guard(Lock); Value = NewValue; }
	};

	template <typename T>
	class TConsoleVariable final : public IConsoleVariable
	{
	public:
		// Bound to Ref when it is not null; else owns a value starting at Default.
		TConsoleVariable(const TCHAR* InName, T* InRef, const T& Default, const TCHAR* InHelp, uint32 InFlags)
			: Name(InName), Help(InHelp), Flags(InFlags), Ref(InRef), Owned(Default)
		{
		}

		void Set(const TCHAR* Text) override
		{
			// Parsed apart from the stored value, so refused text leaves the old value in place.
			T Parsed{};
			if (!FromText(FString(Text), Parsed))
			{
				HOST_LOG(LogConsoleManager, Warning, TEXT("%s: \"%s\" is not a valid value; kept %s"), *Name, Text, *GetString());
				return;
			}
			if (Ref)
			{
				*Ref = Parsed;
			}
			else
			{
				Owned.Store(Parsed);
			}
		}

		bool GetBool() const override { return ToBoolValue(Load()); }
		int32 GetInt() const override { return ToIntValue(Load()); }
		float GetFloat() const override { return ToFloatValue(Load()); }
		FString GetString() const override { return ToStringValue(Load()); }
		const FString& GetName() const override { return Name; }
		const FString& GetHelp() const override { return Help; }
		uint32 GetFlags() const override { return Flags; }

	private:
		// A bound variable is read afresh each time, so changes its owner makes directly are seen
		// too. Ref must outlive this object; Owned goes unused while Ref is set.
		T Load() const { return Ref ? *Ref : Owned.Load(); }

		FString Name;
		FString Help;
		uint32 Flags;
		T* Ref;
		TOwnedValue<T> Owned;
	};

	class FConsoleManager final : public IConsoleManager
	{
	public:
		IConsoleVariable* FindConsoleVariable(const TCHAR* Name) const override
		{
			const FScopeLock Guard(Lock);
			IConsoleVariable* const* Found = ByName.Find(FString(Name));
			return Found ? *Found : nullptr;
		}

		IConsoleVariable* RegisterConsoleVariable(const TCHAR* Name, bool Default, const TCHAR* Help, uint32 Flags) override { return Add<bool>(Name, nullptr, Default, Help, Flags); }
		IConsoleVariable* RegisterConsoleVariable(const TCHAR* Name, int32 Default, const TCHAR* Help, uint32 Flags) override { return Add<int32>(Name, nullptr, Default, Help, Flags); }
		IConsoleVariable* RegisterConsoleVariable(const TCHAR* Name, float Default, const TCHAR* Help, uint32 Flags) override { return Add<float>(Name, nullptr, Default, Help, Flags); }
		IConsoleVariable* RegisterConsoleVariable(const TCHAR* Name, const FString& Default, const TCHAR* Help, uint32 Flags) override { return Add<FString>(Name, nullptr, Default, Help, Flags); }
		// The current value of Ref is passed as the default too, and binding writes nothing to it.
		IConsoleVariable* RegisterConsoleVariableRef(const TCHAR* Name, bool& Ref, const TCHAR* Help, uint32 Flags) override { return Add<bool>(Name, &Ref, Ref, Help, Flags); }
		IConsoleVariable* RegisterConsoleVariableRef(const TCHAR* Name, int32& Ref, const TCHAR* Help, uint32 Flags) override { return Add<int32>(Name, &Ref, Ref, Help, Flags); }
		IConsoleVariable* RegisterConsoleVariableRef(const TCHAR* Name, float& Ref, const TCHAR* Help, uint32 Flags) override { return Add<float>(Name, &Ref, Ref, Help, Flags); }
		IConsoleVariable* RegisterConsoleVariableRef(const TCHAR* Name, FString& Ref, const TCHAR* Help, uint32 Flags) override { return Add<FString>(Name, &Ref, Ref, Help, Flags); }

		void UnregisterConsoleObject(IConsoleVariable* Variable) override
		{
			if (!Variable)
			{
				return;
			}
			{
				const FScopeLock Guard(Lock);
				IConsoleVariable* const* Found = ByName.Find(Variable->GetName());
				// An unlisted variable may share its name with the listed one; without this test,
				// removing it would take the other out of the table.
				if (Found && *Found == Variable)
				{
					ByName.Remove(Variable->GetName());
				}
			}
			delete Variable;
		}

	private:
		// Returns a working variable even when the name is empty or taken; the first holder of a
		// name keeps it. Registering "a.b" with 1 and again with 5 gives two variables, and a
		// lookup finds the one holding 1. Each must be unregistered to be freed.
		template <typename T>
		IConsoleVariable* Add(const TCHAR* Name, T* Ref, const T& Default, const TCHAR* Help, uint32 Flags)
		{
			IConsoleVariable* Variable = new TConsoleVariable<T>(Name ? Name : TEXT(""), Ref, Default, Help ? Help : TEXT(""), Flags);
			bool bListed = false;
			{
				const FScopeLock Guard(Lock);
				bListed = !Variable->GetName().IsEmpty() && !ByName.Contains(Variable->GetName());
				if (bListed)
				{
					ByName.Add(Variable->GetName(), Variable);
				}
			}
			if (!bListed)
			{
				HOST_LOG(LogConsoleManager, Warning, TEXT("Console variable \"%s\" is already registered (or has no name); this one cannot be looked up"), *Variable->GetName());
			}
			return Variable;
		}

		mutable FMutex Lock;
		TMap<FString, IConsoleVariable*> ByName GUARDED_BY(Lock);
	};
}

IConsoleManager& IConsoleManager::Get()
{
	// Never destroyed: static variables of other libraries unregister during their own teardown.
	static FConsoleManager* Instance = new FConsoleManager;
	return *Instance;
}
