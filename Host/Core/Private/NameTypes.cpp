/*
 * Keeps one stored FString for each distinct non-empty text, so names made from equal text share a
 * pointer. Intern searches under a shared lock and takes the exclusive one only for text not
 * found.
 */
#include "NameTypes.h"

#include "HostMutex.h"

#include <memory>
#include <unordered_map>

namespace
{
	struct FNameTable
	{
		FSharedMutex Lock;
		// Held by unique_ptr, so the strings stay in place when the table grows.
		std::unordered_map<FString, std::unique_ptr<FString>> Entries GUARDED_BY(Lock);

		const FString* Intern(const FString& Text)
		{
			if (Text.IsEmpty())
			{
				return nullptr;
			}
			{
				const FSharedScopeLock Reader(Lock);
				auto It = Entries.find(Text);
				if (It != Entries.end())
				{
					return It->second.get();
				}
			}
			const TScopeLock<FSharedMutex> Writer(Lock);
			auto& Slot = Entries[Text];
			// Another thread may have added the text between the two locks.
			if (!Slot)
			{
				Slot = std::make_unique<FString>(Text);
			}
			return Slot.get();
		}
	};

	FNameTable& Table()
	{
		// Never destroyed, so names stay valid in static destructors of other libraries.
		static FNameTable* Instance = new FNameTable;
		return *Instance;
	}
}

FName::FName(const TCHAR* Text) : Entry(Table().Intern(FString(Text))) {}

FName::FName(const FString& Text) : Entry(Table().Intern(Text)) {}

FString FName::ToString() const
{
	return Entry ? *Entry : FString();
}
