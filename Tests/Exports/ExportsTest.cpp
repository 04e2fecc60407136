// What the four shared libraries export, read from their dynamic symbol tables: the names that
// their Public headers declare with the library's export macro and nothing else (no private class,
// no copy of a standard-library template), and a SONAME that carries the project's major version.
// A library may also hold weak copies of the API of a library it links: instantiations of an
// exported class's member templates (FString::Printf<...>), and the type information that the
// sanitizers' type checks make the compiler emit.
#include "ExportScan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

namespace
{
	struct FLibrary
	{
		const char* Name;
		const char* File;
		const char* Dir;
		const char* Macro;
		// The libraries it links.
		std::vector<const char*> Uses;
	};

	const FLibrary Libraries[] = {
		{ "HostCore", AVQ_HOSTCORE_FILE, AVQ_SOURCE_DIR "/Host/Core", "HOSTCORE_API", {} },
		{ "HostHttp", AVQ_HOSTHTTP_FILE, AVQ_SOURCE_DIR "/Host/Http", "HOSTHTTP_API", { "HostCore" } },
		{ "HostAnalytics", AVQ_HOSTANALYTICS_FILE, AVQ_SOURCE_DIR "/Host/Analytics", "HOSTANALYTICS_API", { "HostCore" } },
		{ "AnalyticsVQ", AVQ_ANALYTICSVQ_FILE, AVQ_SOURCE_DIR "/Runtime/Analytics/AnalyticsVQ", "ANALYTICSVQ_API",
			{ "HostCore", "HostHttp", "HostAnalytics" } },
	};

	const FLibrary& Library(const std::string& Name)
	{
		return *std::find_if(std::begin(Libraries), std::end(Libraries), [&Name](const FLibrary& L) { return Name == L.Name; });
	}

	std::set<std::string> ApiNames(const FLibrary& L)
	{
		return ReadApiNames(std::string(L.Dir) + "/Public", L.Macro);
	}

	bool IsWeak(const FExportedSymbol& Symbol)
	{
		return Symbol.Type == 'W' || Symbol.Type == 'V' || Symbol.Type == 'u';
	}

	bool NamesAny(const FExportedSymbol& Symbol, const std::set<std::string>& Names)
	{
		return std::any_of(Symbol.Names.begin(), Symbol.Names.end(), [&Names](const std::string& N) { return Names.count(N) > 0; });
	}

	// The private classes of a library: defined in its Private headers and not in its Public ones
	// (a private header may reopen a public namespace).
	std::set<std::string> PrivateNames(const FLibrary& L)
	{
		std::set<std::string> Names = ReadDefinedTypeNames(std::string(L.Dir) + "/Private");
		for (const std::string& Public : ReadDefinedTypeNames(std::string(L.Dir) + "/Public"))
		{
			Names.erase(Public);
		}
		return Names;
	}

	// What a sanitizer adds to an instrumented library (ASan's ODR indicators of exported globals).
	bool IsSanitizerSymbol(const FExportedSymbol& Symbol)
	{
		return Symbol.Mangled.starts_with("__odr_asan") || Symbol.Mangled.starts_with("__asan") || Symbol.Mangled.starts_with("__tsan")
			|| Symbol.Mangled.starts_with("__ubsan") || Symbol.Mangled.starts_with("__sancov");
	}

	struct FAllowed
	{
		std::set<std::string> Api;
		std::set<std::string> Private;
		std::set<std::string> UsedApi;
	};

	// Why the library may not export Symbol; null when it may.
	const char* Refusal(const FExportedSymbol& Symbol, const FAllowed& Allowed)
	{
		if (IsStandardLibrarySymbol(Symbol))
		{
			return "a copy of a standard-library template";
		}
		if (NamesAny(Symbol, Allowed.Private))
		{
			return "a private class or namespace";
		}
		if (NamesAny(Symbol, Allowed.Api) || (IsWeak(Symbol) && NamesAny(Symbol, Allowed.UsedApi)))
		{
			return nullptr;
		}
		return "not declared with the export macro in a public header";
	}

	// One line per exported symbol that is not the library's API, with the reason.
	std::string Violations(const FLibrary& L)
	{
		FAllowed Allowed{ ApiNames(L), PrivateNames(L), {} };
		for (const char* Used : L.Uses)
		{
			Allowed.UsedApi.merge(ApiNames(Library(Used)));
		}
		std::ostringstream Out;
		for (const FExportedSymbol& Symbol : ReadDynamicSymbols(AVQ_NM, L.File))
		{
			const char* Reason = IsSanitizerSymbol(Symbol) ? nullptr : Refusal(Symbol, Allowed);
			if (Reason)
			{
				Out << "  " << Symbol.Demangled << " (" << Symbol.Mangled << "): " << Reason << "\n";
			}
		}
		return Out.str();
	}
}

TEST(SharedLibraryExports, EachExportsOnlyWhatItsMacroMarksInItsPublicHeaders)
{
	for (const FLibrary& L : Libraries)
	{
		SCOPED_TRACE(L.Name);
		const std::vector<FExportedSymbol> Symbols = ReadDynamicSymbols(AVQ_NM, L.File);
		ASSERT_FALSE(Symbols.empty()) << "nm read no symbol from " << L.File;
		const size_t Weak = size_t(std::count_if(Symbols.begin(), Symbols.end(), IsWeak));
		EXPECT_EQ(Violations(L), "") << L.Name << " exports " << Symbols.size() - Weak << " global and " << Weak << " weak symbols";
	}
}

// Names that a host or a test relies on being exported, and private classes that must not be: the
// scans above must see both, or their verdict would prove nothing.
TEST(SharedLibraryExports, KeepsTheEntriesHostsUseAndHidesThePrivateClasses)
{
	struct
	{
		const char* Library;
		const char* Exported;
		const char* Private;
	} Cases[] = {
		{ "HostCore", "FModuleManager::LoadModuleOrFail(char16_t const*)", "" },
		{ "HostCore", "GFrameCounter", "" },
		{ "HostHttp", "FHttpModule::Get()", "FHttpThread" },
		{ "HostHttp", "vtable for FHttpModule", "FHttpSettings" },
		{ "HostAnalytics", "LogAnalytics", "" },
		{ "AnalyticsVQ", "InitializeModule", "FAnalyticsProviderVQ" },
		{ "AnalyticsVQ", "typeinfo for IAnalyticsProviderVQ", "FPayloadWriter" },
		{ "AnalyticsVQ", "GetAnalyticsDeliveryStats(IAnalyticsProviderVQ const&)", "FAnalyticsDelivery" },
	};
	for (const auto& Case : Cases)
	{
		SCOPED_TRACE(std::string(Case.Library) + ": " + Case.Exported);
		const FLibrary& L = Library(Case.Library);
		const std::vector<FExportedSymbol> Symbols = ReadDynamicSymbols(AVQ_NM, L.File);
		EXPECT_TRUE(std::any_of(Symbols.begin(), Symbols.end(), [&Case](const FExportedSymbol& S) { return S.Demangled == Case.Exported; }));
		if (*Case.Private)
		{
			EXPECT_EQ(PrivateNames(L).count(Case.Private), 1u) << Case.Private << " is not seen as private";
			EXPECT_FALSE(std::any_of(Symbols.begin(), Symbols.end(), [&Case](const FExportedSymbol& S) {
				return std::find(S.Names.begin(), S.Names.end(), Case.Private) != S.Names.end();
			})) << Case.Private << " is exported";
		}
	}
}

TEST(SharedLibraryExports, ReadsTheQualifiedNamesOfDemangledSymbols)
{
	struct
	{
		const char* Demangled;
		std::vector<std::string> Names;
	} Cases[] = {
		{ "FString::Printf(char16_t const*)", { "FString", "Printf" } },
		{ "typeinfo name for FAnalyticsVQ", { "FAnalyticsVQ" } },
		{ "FString::ToUTF8[abi:cxx11]() const", { "FString", "ToUTF8" } },
		{ "TArray<FString>::Add(FString const&)", { "TArray", "Add" } },
		{ "FString::operator<(FString const&) const", { "FString", "operator" } },
		{ "operator new(unsigned long)", { "operator" } },
		{ "void std::deque<long, std::allocator<long> >::_M_push_back_aux<long const&>(long const&)", { "void", "std", "deque", "_M_push_back_aux" } },
	};
	for (const auto& Case : Cases)
	{
		EXPECT_EQ(QualifiedNames(Case.Demangled), Case.Names) << Case.Demangled;
	}
}

TEST(SharedLibraryExports, EachCarriesTheMajorVersionInItsSoname)
{
	for (const FLibrary& L : Libraries)
	{
		const std::string Dynamic = CommandOutput(std::string("'") + AVQ_READELF + "' -d '" + L.File + "'");
		const std::string Expected = "[lib" + std::string(L.Name) + ".so." + AVQ_VERSION_MAJOR + "]";
		EXPECT_NE(Dynamic.find("(SONAME)"), std::string::npos) << L.Name;
		EXPECT_NE(Dynamic.find(Expected), std::string::npos) << L.Name << ": no SONAME " << Expected << " in\n" << Dynamic;
	}
}
