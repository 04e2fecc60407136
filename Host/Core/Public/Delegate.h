// TFunction: any callable with a given signature. TDelegate: a single-cast callback that is bound
// to a lambda or to a method of an object held by a thread-safe shared pointer; a delegate bound
// through a weak reference stops being bound when its object dies, and never keeps it alive.
//
// Threads: a delegate object is a value; executing one bound to an object pins the object for the
// call, so the object cannot die mid-call on another thread.
#pragma once

#include "SharedPointer.h"

#include <functional>

template <typename Signature>
using TFunction = std::function<Signature>;

template <typename Signature>
class TDelegate;

template <typename RetType, typename... ArgTypes>
class TDelegate<RetType(ArgTypes...)>
{
public:
	TDelegate() = default;

	template <typename F>
	static TDelegate CreateLambda(F&& Functor)
	{
		TDelegate Result;
		Result.Call = std::forward<F>(Functor);
		return Result;
	}

	// Binds a method of an object held by a thread-safe shared pointer, through a weak reference.
	template <typename U, typename M>
	static TDelegate CreateSP(const TSharedPtr<U>& Object, M Method)
	{
		return BindWeak(TWeakPtr<U>(Object), Method);
	}
	template <typename U, typename M>
	static TDelegate CreateSP(const TSharedRef<U>& Object, M Method)
	{
		return BindWeak(TWeakPtr<U>(Object), Method);
	}
	template <typename U, typename M>
	static TDelegate CreateThreadSafeSP(const TSharedPtr<U>& Object, M Method) { return CreateSP(Object, Method); }

	// Binds a lambda that runs only while Object lives.
	template <typename U, typename F>
	static TDelegate CreateWeakLambda(const TSharedPtr<U>& Object, F&& Functor)
	{
		TDelegate Result;
		TWeakPtr<U> Weak(Object);
		Result.Call = std::forward<F>(Functor);
		Result.Alive = [Weak]() { return Weak.IsValid(); };
		return Result;
	}

	// True when the delegate has a target that can still run.
	bool IsBound() const { return Call && (!Alive || Alive()); }
	void Unbind() { Call = nullptr; Alive = nullptr; }

	// Calls the target; the caller must know it is bound.
	RetType Execute(ArgTypes... Args) const { return Call(std::forward<ArgTypes>(Args)...); }

	// Calls the target when bound; returns whether it ran.
	bool ExecuteIfBound(ArgTypes... Args) const
	{
		if (!IsBound())
		{
			return false;
		}
		Call(std::forward<ArgTypes>(Args)...);
		return true;
	}

private:
	template <typename U, typename M>
	static TDelegate BindWeak(TWeakPtr<U> Weak, M Method)
	{
		TDelegate Result;
		Result.Call = [Weak, Method](ArgTypes... Args) -> RetType {
			if (TSharedPtr<U> Pinned = Weak.Pin())
			{
				return (Pinned.Get()->*Method)(std::forward<ArgTypes>(Args)...);
			}
			if constexpr (!std::is_void_v<RetType>)
			{
				return RetType();
			}
		};
		Result.Alive = [Weak]() { return Weak.IsValid(); };
		return Result;
	}

	std::function<RetType(ArgTypes...)> Call;
	std::function<bool()> Alive;
};
