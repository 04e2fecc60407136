// Shared ownership with thread-safe reference counts: TSharedPtr (may be null), TSharedRef (never
// null), TWeakPtr (observes without owning) and TSharedFromThis (an object that can hand out
// shared pointers to itself). MakeShared puts the object and its counts in one allocation.
//
// Threads: the counts are atomic, so copies may be made and dropped on any thread; the pointed-to
// object is no more thread-safe than it is by itself.
#pragma once

#include "CoreTypes.h"

#include <memory>
#include <type_traits>
#include <utility>

enum class ESPMode : uint8
{
	NotThreadSafe,
	ThreadSafe,
};

template <typename T, ESPMode Mode = ESPMode::ThreadSafe> class TSharedRef;
template <typename T, ESPMode Mode = ESPMode::ThreadSafe> class TWeakPtr;

template <typename T, ESPMode Mode = ESPMode::ThreadSafe>
class TSharedPtr
{
public:
	TSharedPtr() = default;
	TSharedPtr(std::nullptr_t) {}
	explicit TSharedPtr(std::shared_ptr<T> Source) : Ptr(std::move(Source)) {}
	template <typename U, ESPMode M, std::enable_if_t<std::is_convertible_v<U*, T*>, int> = 0>
	TSharedPtr(const TSharedPtr<U, M>& Other) : Ptr(Other.GetStd()) {}
	template <typename U, ESPMode M, std::enable_if_t<std::is_convertible_v<U*, T*>, int> = 0>
	TSharedPtr(const TSharedRef<U, M>& Other) : Ptr(Other.GetStd()) {}

	bool IsValid() const { return Ptr != nullptr; }
	explicit operator bool() const { return IsValid(); }
	void Reset() { Ptr.reset(); }
	T* Get() const { return Ptr.get(); }
	T* operator->() const { return Ptr.get(); }
	T& operator*() const { return *Ptr; }
	TSharedRef<T, Mode> ToSharedRef() const { return TSharedRef<T, Mode>(Ptr); }
	int32 GetSharedReferenceCount() const { return int32(Ptr.use_count()); }
	const std::shared_ptr<T>& GetStd() const { return Ptr; }

	template <typename U, ESPMode M>
	friend bool operator==(const TSharedPtr& A, const TSharedPtr<U, M>& B) { return A.Get() == B.Get(); }
	friend bool operator==(const TSharedPtr& A, std::nullptr_t) { return !A.IsValid(); }

private:
	std::shared_ptr<T> Ptr;
};

template <typename T, ESPMode Mode>
class TSharedRef
{
public:
	// Takes a non-null shared pointer; a null one is a caller error.
	explicit TSharedRef(std::shared_ptr<T> Source) : Ptr(std::move(Source)) {}
	template <typename U, ESPMode M, std::enable_if_t<std::is_convertible_v<U*, T*>, int> = 0>
	TSharedRef(const TSharedRef<U, M>& Other) : Ptr(Other.GetStd()) {}

	T* Get() const { return Ptr.get(); }
	T* operator->() const { return Ptr.get(); }
	T& operator*() const { return *Ptr; }
	TSharedPtr<T, Mode> ToSharedPtr() const { return TSharedPtr<T, Mode>(Ptr); }
	const std::shared_ptr<T>& GetStd() const { return Ptr; }

private:
	std::shared_ptr<T> Ptr;
};

template <typename T, ESPMode Mode>
class TWeakPtr
{
public:
	TWeakPtr() = default;
	template <typename U, ESPMode M, std::enable_if_t<std::is_convertible_v<U*, T*>, int> = 0>
	TWeakPtr(const TSharedPtr<U, M>& Shared) : Ptr(Shared.GetStd()) {}
	template <typename U, ESPMode M, std::enable_if_t<std::is_convertible_v<U*, T*>, int> = 0>
	TWeakPtr(const TSharedRef<U, M>& Shared) : Ptr(Shared.GetStd()) {}
	explicit TWeakPtr(std::weak_ptr<T> Source) : Ptr(std::move(Source)) {}

	// A shared pointer to the object while it lives, else null.
	TSharedPtr<T, Mode> Pin() const { return TSharedPtr<T, Mode>(Ptr.lock()); }
	bool IsValid() const { return !Ptr.expired(); }
	void Reset() { Ptr.reset(); }

private:
	std::weak_ptr<T> Ptr;
};

// Base of a class whose objects hand out shared pointers to themselves; valid once the object is
// owned by a shared pointer (MakeShared sets the link).
template <typename T, ESPMode Mode = ESPMode::ThreadSafe>
class TSharedFromThis : public std::enable_shared_from_this<T>
{
public:
	TSharedRef<T, Mode> AsShared() { return TSharedRef<T, Mode>(this->shared_from_this()); }
	TSharedRef<const T, Mode> AsShared() const { return TSharedRef<const T, Mode>(this->shared_from_this()); }
	TWeakPtr<T, Mode> AsWeak() { return TWeakPtr<T, Mode>(this->weak_from_this()); }
	bool DoesSharedInstanceExist() const { return !this->weak_from_this().expired(); }
};

template <typename T, ESPMode Mode = ESPMode::ThreadSafe, typename... ArgTypes>
TSharedRef<T, Mode> MakeShared(ArgTypes&&... Args)
{
	return TSharedRef<T, Mode>(std::make_shared<T>(std::forward<ArgTypes>(Args)...));
}

// Takes ownership of an object made with new.
template <typename T, ESPMode Mode = ESPMode::ThreadSafe>
TSharedPtr<T, Mode> MakeShareable(T* Object)
{
	return TSharedPtr<T, Mode>(std::shared_ptr<T>(Object));
}

template <typename To, typename From, ESPMode Mode>
TSharedPtr<To, Mode> StaticCastSharedPtr(const TSharedPtr<From, Mode>& Source)
{
	return TSharedPtr<To, Mode>(std::static_pointer_cast<To>(Source.GetStd()));
}
