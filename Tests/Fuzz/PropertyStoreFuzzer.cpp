// Fuzz target: the property store loader. The input is written to a file and loaded as a store.
// A file that loads must report each key once with a value that Get gives back the same, and a
// value that Set then stores must read back, with every other key unchanged, through a second
// store loading the same file, as another process would.
#include "AnalyticsPropertyStore.h"
#include "FuzzSupport.h"

#include <vector>

namespace
{
	struct FEntry
	{
		std::string Name;
		std::string Value;
		EAnalyticsAttributeKind Kind;
		bool operator==(const FEntry&) const = default;
	};

	FString ToText(const std::string& Utf8)
	{
		return FString::FromUTF8(Utf8.data(), int32(Utf8.size()));
	}

	std::vector<FEntry> ListEntries(const FAnalyticsPropertyStore& Store)
	{
		std::vector<FEntry> Entries;
		Store.VisitAll([&Entries](FAnalyticsEventAttribute&& Attribute) {
			Entries.push_back({ Attribute.GetName().ToUTF8(), Attribute.GetValue().ToUTF8(), Attribute.GetKind() });
		});
		return Entries;
	}

	// Every listed key is found, once, and a text value reads back as listed.
	void CheckEntries(const FAnalyticsPropertyStore& Store, const std::vector<FEntry>& Entries)
	{
		FUZZ_CHECK(Store.Num() == int32(Entries.size()), "Num %d, %zu listed", Store.Num(), Entries.size());
		for (size_t Index = 0; Index < Entries.size(); ++Index)
		{
			const FEntry& Entry = Entries[Index];
			const FString Key = ToText(Entry.Name);
			FUZZ_CHECK(Store.Contains(Key), "listed key '%s' is not contained", Entry.Name.c_str());
			for (size_t Other = 0; Other < Index; ++Other)
			{
				FUZZ_CHECK(!Key.Equals(ToText(Entries[Other].Name)), "key '%s' listed twice", Entry.Name.c_str());
			}
			FString Text;
			if (Entry.Kind == EAnalyticsAttributeKind::String && Store.Get(Key, Text) == FAnalyticsPropertyStore::Success)
			{
				FUZZ_CHECK(Text.ToUTF8() == Entry.Value, "key '%s' lists '%s' but reads '%s'", Entry.Name.c_str(), Entry.Value.c_str(), Text.ToUTF8().c_str());
			}
		}
	}

	// Stores Value under Key and checks it, and every other key, through a fresh load of the file.
	void CheckSetReadsBack(FAnalyticsPropertyStore& Store, const FString& Key, const FString& Value)
	{
		if (Store.Set(Key, Value, 0) != FAnalyticsPropertyStore::Success)
		{
			return;
		}
		const std::vector<FEntry> Written = ListEntries(Store);
		FAnalyticsPropertyStore Reader;
		FUZZ_CHECK(Reader.Load(Store.GetPathname()), "a store that took a Set no longer loads");
		FString ReadValue;
		FUZZ_CHECK(Reader.Get(Key, ReadValue) == FAnalyticsPropertyStore::Success && ReadValue.Equals(Value, ESearchCase::CaseSensitive),
			"'%s' does not read back as '%s'", Key.ToUTF8().c_str(), Value.ToUTF8().c_str());
		FUZZ_CHECK(ListEntries(Reader) == Written, "a second store sees other keys or values than the writer");
		CheckEntries(Reader, Written);
	}
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
	FuzzSupport::Initialize();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8* Data, size_t Size)
{
	const std::string Path = FuzzSupport::ScratchDir() + "/store";
	FuzzSupport::WriteFile(Path, Data, Size);
	FAnalyticsPropertyStore Store;
	if (!Store.Load(FString::FromUTF8(Path.c_str())))
	{
		return 0;
	}
	const std::vector<FEntry> Entries = ListEntries(Store);
	CheckEntries(Store, Entries);

	// An existing key rewritten (in place when its record has room), then a key the file lacks.
	if (!Entries.empty())
	{
		CheckSetReadsBack(Store, ToText(Entries.front().Name), TEXT("rewritten"));
	}
	CheckSetReadsBack(Store, TEXT("Fuzz.AddedKey"), FString::FromInt(int64(Size)));
	return 0;
}
