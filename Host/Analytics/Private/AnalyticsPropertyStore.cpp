/*
 * Puts one mutex in front of a file-backed index of typed values, so that threads can share a
 * store object. Create or Load binds the index to a file. A Set call encodes its value and hands
 * it to the index, and a Get call finds the stored slot value and decodes it into the caller's
 * type. Both refresh the index first, under the same lock as the work that follows. Outcomes such
 * as a missing key or a wrong type come back as a status.
 */
#include "AnalyticsPropertyStore.h"

#include "PropertyStoreIndex.h"

#include "HostMutex.h"

using PropertyStoreFormat::FSlotValue;

// Set and Get take the lock themselves, so the overloads that forward to them do not. Methods that
// reach Store directly must lock Mutex first.
struct FAnalyticsPropertyStore::FImpl
{
	FMutex Mutex;
	FPropertyStoreIndex Store GUARDED_BY(Mutex);

	// The number, bool and date overloads leave MaxLength at 0; the text overload passes its
	// caller's limit.
	template <typename T>
	EStatus Set(const FString& Key, const T& Value, uint32 MaxLength = 0)
	{
		const FScopeLock Lock(Mutex);
		if (const EStatus Status = Store.CheckWritable(); Status != Success)
		{
			return Status;
		}
		Store.Refresh();
		return Store.Write(Key, PropertyStoreValue::Encode(Value), MaxLength);
	}

	template <typename T>
	EStatus Get(const FString& Key, T& OutValue)
	{
		const FScopeLock Lock(Mutex);
		// Tested before the lookup so that a closed store reports NotBound, not NotFound.
		if (!Store.GetFile().IsOpen())
		{
			return NotBound;
		}
		Store.Refresh();
		FSlotValue Value;
		if (!Store.FindValue(Key, Value))
		{
			return NotFound;
		}
		// Decoding stays under the lock because a slot value points at bytes in the mapped file
		// instead of owning them.
		return PropertyStoreValue::Decode(Value, OutValue) ? Success : TypeMismatch;
	}
};

// The methods use Impl without a null check, even before Create or Load, so it has to exist from
// construction on.
FAnalyticsPropertyStore::FAnalyticsPropertyStore() : Impl(std::make_unique<FImpl>()) {}

// Defaulted here, where FImpl is a complete type, because unique_ptr needs that to delete it.
FAnalyticsPropertyStore::~FAnalyticsPropertyStore() = default;

bool FAnalyticsPropertyStore::Create(const FString& Pathname, uint32 Capacity)
{
	const FScopeLock Lock(Impl->Mutex);
	return Impl->Store.Create(Pathname, Capacity);
}

bool FAnalyticsPropertyStore::Load(const FString& Pathname)
{
	const FScopeLock Lock(Impl->Mutex);
	return Impl->Store.Load(Pathname);
}

void FAnalyticsPropertyStore::Close()
{
	const FScopeLock Lock(Impl->Mutex);
	Impl->Store.Close();
}

bool FAnalyticsPropertyStore::IsBound() const
{
	const FScopeLock Lock(Impl->Mutex);
	return Impl->Store.GetFile().IsOpen();
}

// Returns a copy made under the lock, since the file hands out a reference to a string that Close
// empties.
FString FAnalyticsPropertyStore::GetPathname() const
{
	const FScopeLock Lock(Impl->Mutex);
	return Impl->Store.GetFile().GetPathname();
}

FAnalyticsPropertyStore::EStatus FAnalyticsPropertyStore::Set(const FString& Key, int32 Value) { return Impl->Set(Key, Value); }
FAnalyticsPropertyStore::EStatus FAnalyticsPropertyStore::Set(const FString& Key, uint32 Value) { return Impl->Set(Key, Value); }
FAnalyticsPropertyStore::EStatus FAnalyticsPropertyStore::Set(const FString& Key, int64 Value) { return Impl->Set(Key, Value); }
FAnalyticsPropertyStore::EStatus FAnalyticsPropertyStore::Set(const FString& Key, uint64 Value) { return Impl->Set(Key, Value); }
FAnalyticsPropertyStore::EStatus FAnalyticsPropertyStore::Set(const FString& Key, float Value) { return Impl->Set(Key, Value); }
FAnalyticsPropertyStore::EStatus FAnalyticsPropertyStore::Set(const FString& Key, double Value) { return Impl->Set(Key, Value); }
FAnalyticsPropertyStore::EStatus FAnalyticsPropertyStore::Set(const FString& Key, bool Value) { return Impl->Set(Key, Value); }
FAnalyticsPropertyStore::EStatus FAnalyticsPropertyStore::Set(const FString& Key, const FDateTime& Value) { return Impl->Set(Key, Value); }

FAnalyticsPropertyStore::EStatus FAnalyticsPropertyStore::Set(const FString& Key, const FString& Value, uint32 MaxLength)
{
	return Impl->Set(Key, Value, MaxLength);
}

// Reads, asks and writes under one lock, so no other thread can change the value through this
// object between the condition and the write. The condition therefore runs with the mutex held,
// unlike the visitor of VisitAll.
FAnalyticsPropertyStore::EStatus FAnalyticsPropertyStore::Set(const FString& Key, uint32 Value, const FCondition& Condition)
{
	const FScopeLock Lock(Impl->Mutex);
	FPropertyStoreIndex& Store = Impl->Store;
	if (const EStatus Status = Store.CheckWritable(); Status != Success)
	{
		return Status;
	}
	Store.Refresh();
	FSlotValue Stored;
	uint32 Current = 0;
	const bool bHasValue = Store.FindValue(Key, Stored);
	// This applies even when Condition is empty: a stored value that does not decode as uint32 is
	// left as it is.
	if (bHasValue && !PropertyStoreValue::Decode(Stored, Current))
	{
		return TypeMismatch;
	}
	// With 5 stored and 7 offered, the condition receives a pointer to a copy of 5, and 7. For a
	// key without a value it receives null and 7. An empty condition accepts the write.
	if (Condition && !Condition(bHasValue ? &Current : nullptr, Value))
	{
		return Declined;
	}
	return Store.Write(Key, PropertyStoreValue::Encode(Value), 0);
}

FAnalyticsPropertyStore::EStatus FAnalyticsPropertyStore::Get(const FString& Key, int32& OutValue) const { return Impl->Get(Key, OutValue); }
FAnalyticsPropertyStore::EStatus FAnalyticsPropertyStore::Get(const FString& Key, uint32& OutValue) const { return Impl->Get(Key, OutValue); }
FAnalyticsPropertyStore::EStatus FAnalyticsPropertyStore::Get(const FString& Key, int64& OutValue) const { return Impl->Get(Key, OutValue); }
FAnalyticsPropertyStore::EStatus FAnalyticsPropertyStore::Get(const FString& Key, uint64& OutValue) const { return Impl->Get(Key, OutValue); }
FAnalyticsPropertyStore::EStatus FAnalyticsPropertyStore::Get(const FString& Key, float& OutValue) const { return Impl->Get(Key, OutValue); }
FAnalyticsPropertyStore::EStatus FAnalyticsPropertyStore::Get(const FString& Key, double& OutValue) const { return Impl->Get(Key, OutValue); }
FAnalyticsPropertyStore::EStatus FAnalyticsPropertyStore::Get(const FString& Key, bool& OutValue) const { return Impl->Get(Key, OutValue); }
FAnalyticsPropertyStore::EStatus FAnalyticsPropertyStore::Get(const FString& Key, FDateTime& OutValue) const { return Impl->Get(Key, OutValue); }
FAnalyticsPropertyStore::EStatus FAnalyticsPropertyStore::Get(const FString& Key, FString& OutValue) const { return Impl->Get(Key, OutValue); }

bool FAnalyticsPropertyStore::Contains(const FString& Key) const
{
	const FScopeLock Lock(Impl->Mutex);
	Impl->Store.Refresh();
	FSlotValue Value;
	return Impl->Store.FindValue(Key, Value);
}

// Walks the whole index to count. The result can exceed the number of attributes VisitAll
// delivers, because keys that cannot name an attribute are counted here.
int32 FAnalyticsPropertyStore::Num() const
{
	const FScopeLock Lock(Impl->Mutex);
	Impl->Store.Refresh();
	int32 Count = 0;
	Impl->Store.ForEachValue([&Count](const FString&, const FSlotValue&) { ++Count; });
	return Count;
}

void FAnalyticsPropertyStore::VisitAll(const TFunction<void(FAnalyticsEventAttribute&&)>& Visitor) const
{
	// The visitor runs after the lock is released, so that it may use this store.
	TArray<FAnalyticsEventAttribute> Attributes;
	{
		const FScopeLock Lock(Impl->Mutex);
		Impl->Store.Refresh();
		const FString Pathname = Impl->Store.GetFile().GetPathname();
		Impl->Store.ForEachValue([&Pathname, &Attributes](const FString& Key, const FSlotValue& Value) {
			// Keys are free text (an empty process name is a key of the orphan-owner file), but an
			// attribute may not carry every name.
			if (!FAnalyticsEventAttribute::IsValidAttributeName(Key))
			{
				HOST_LOG(LogAnalytics, Warning, TEXT("Property store '%s': key '%s' cannot name an attribute and is not visited."),
					*Pathname, *Key);
				// Leaves only this key's callback; the walk goes on with the next key.
				return;
			}
			Attributes.Add(PropertyStoreValue::ToAttribute(Key, Value));
		});
	}
	for (FAnalyticsEventAttribute& Attribute : Attributes)
	{
		// The visitor sees the values as they were when the lock was held; changes it makes to the
		// store do not alter this walk.
		Visitor(std::move(Attribute));
	}
}

FAnalyticsPropertyStore::EStatus FAnalyticsPropertyStore::Flush(bool bAsync, const FTimespan& Timeout)
{
	(void)Timeout;
	// Held until the index's Flush returns, so other threads' calls on this store wait that long.
	const FScopeLock Lock(Impl->Mutex);
	return Impl->Store.Flush(bAsync);
}
