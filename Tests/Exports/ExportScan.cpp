// How the export tests read symbols and headers (see ExportScan.h).
#include "ExportScan.h"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace
{
	// Returns the input unchanged when it is not a C++ mangled name, so a plain C symbol keeps its
	// own name. With a null buffer __cxa_demangle allocates the result, which is why it is copied
	// before the free.
	std::string Demangle(const std::string& Mangled)
	{
		int Status = 0;
		char* Text = abi::__cxa_demangle(Mangled.c_str(), nullptr, nullptr, &Status);
		std::string Result = (Status == 0 && Text) ? Text : Mangled;
		std::free(Text);
		return Result;
	}

	// Subdirectories are not entered. A missing Dir makes directory_iterator throw, so a wrong
	// path cannot pass for a directory without headers.
	std::vector<std::string> HeaderLines(const std::string& Dir)
	{
		std::vector<std::string> Lines;
		for (const auto& Entry : std::filesystem::directory_iterator(Dir))
		{
			if (Entry.path().extension() != ".h")
			{
				continue;
			}
			std::ifstream File(Entry.path());
			for (std::string Line; std::getline(File, Line);)
			{
				Lines.push_back(Line);
			}
		}
		return Lines;
	}

	// Takes capture group 1 of each match, so a pattern passed here must hold the wanted name
	// there and keep its other groups non-capturing.
	void AddMatches(const std::string& Line, const std::regex& Pattern, std::set<std::string>& Out)
	{
		for (std::sregex_iterator It(Line.begin(), Line.end(), Pattern), End; It != End; ++It)
		{
			Out.insert((*It)[1].str());
		}
	}
}

std::string CommandOutput(const std::string& Command)
{
	std::string Output;
	FILE* Pipe = popen(Command.c_str(), "r");
	if (!Pipe)
	{
		return Output;
	}
	char Buffer[4096];
	for (size_t Read; (Read = std::fread(Buffer, 1, sizeof(Buffer), Pipe)) > 0;)
	{
		Output.append(Buffer, Read);
	}
	// The output is read to its end before pclose waits for the child. The exit status is dropped,
	// so a failing command yields whatever it printed.
	pclose(Pipe);
	return Output;
}

std::vector<std::string> QualifiedNames(const std::string& Demangled)
{
	static const std::regex Special("^(typeinfo name for |typeinfo for |vtable for |VTT for |construction vtable for "
									"|guard variable for |non-virtual thunk to |virtual thunk to )+");
	// Operators become the bare word "operator", so that their symbols cannot be taken for brackets.
	static const std::regex Operator(R"(operator\s*(new\[\]|delete\[\]|new|delete|\(\)|\[\]|[^\w\s(]+))");
	static const std::regex AbiTag(R"(\[abi:\w+\])");
	// An ABI tag left in place would add its own words: "ToUTF8[abi:cxx11]" would also yield "abi"
	// and "cxx11".
	std::string Name = std::regex_replace(std::regex_replace(std::regex_replace(Demangled, Special, ""), Operator, "operator"), AbiTag, "");

	std::vector<std::string> Names;
	int Depth = 0;
	std::string Word;
	// The added space ends the last word, so a name without parameters, such as "GFrameCounter",
	// is still stored.
	for (const char C : Name + " ")
	{
		const bool bWordChar = std::isalnum(static_cast<unsigned char>(C)) || C == '_';
		if (bWordChar)
		{
			Word += C;
			continue;
		}
		if (!Word.empty() && Depth == 0 && !std::isdigit(static_cast<unsigned char>(Word[0])))
		{
			Names.push_back(Word);
		}
		Word.clear();
		if (C == '(' && Depth == 0)
		{
			break;
		}
		// Depth changes only after the word before the bracket is handled. In
		// "TArray<FString>::Add(", TArray is stored at depth 0, FString is dropped at depth 1, and
		// Add is stored before '(' ends the scan.
		Depth += (C == '<') - (C == '>');
	}
	return Names;
}

std::vector<FExportedSymbol> ReadDynamicSymbols(const std::string& Nm, const std::string& Library)
{
	std::vector<FExportedSymbol> Symbols;
	std::istringstream Lines(CommandOutput("'" + Nm + "' -D --defined-only '" + Library + "' 2>/dev/null"));
	for (std::string Line; std::getline(Lines, Line);)
	{
		std::istringstream Fields(Line);
		std::string Address, Type, Mangled;
		if (!(Fields >> Address >> Type >> Mangled) || Type.size() != 1)
		{
			continue;
		}
		FExportedSymbol Symbol;
		// Cuts a symbol version such as "@@V1", which the demangler would reject; without an '@'
		// the whole name is kept.
		Symbol.Mangled = Mangled.substr(0, Mangled.find('@'));
		Symbol.Demangled = Demangle(Symbol.Mangled);
		Symbol.Names = QualifiedNames(Symbol.Demangled);
		Symbol.Type = Type[0];
		Symbols.push_back(std::move(Symbol));
	}
	return Symbols;
}

bool IsStandardLibrarySymbol(const FExportedSymbol& Symbol)
{
	// Mangled: an optional special-name prefix (typeinfo, vtable, guard variable, local static),
	// an optional nested-name start with its qualifiers, then std (St, or one of its abbreviations
	// Sa Sb Ss Si So Sd) or __gnu_cxx.
	static const std::regex Standard("^_Z(T[ISVTCHW]|GVZ?|Z)?N?[KVRO]*(S[tabsiod]|9__gnu_cxx)");
	// The mangled test is needed because a template function demangles with its return type first:
	// "void std::deque<...>" has "void" as Names[0], but its mangled form starts with "_ZNSt".
	return std::regex_search(Symbol.Mangled, Standard)
		|| (!Symbol.Names.empty() && (Symbol.Names[0] == "std" || Symbol.Names[0] == "__gnu_cxx"));
}

std::set<std::string> ReadApiNames(const std::string& Dir, const std::string& Macro)
{
	const std::regex Type("\\b(?:class|struct)\\s+" + Macro + "\\s+(\\w+)");
	const std::regex Category("HOST_DECLARE_LOG_CATEGORY\\(\\s*" + Macro + "\\s*,\\s*(\\w+)");
	// Neither this pattern nor the next can cross a '(' after the macro. This one therefore takes
	// the word before the first parenthesis, and Variable cannot pick up parameters or their
	// defaults.
	const std::regex Function("\\b" + Macro + "\\b[^(;]*?(operator|\\w+)\\s*(?:[^\\w\\s(]*\\s*)\\(");
	const std::regex Variable("\\b" + Macro + "\\b[^(;=]*?(\\w+)\\s*(?:;|=|\\[)");
	std::set<std::string> Names;
	for (const std::string& Line : HeaderLines(Dir))
	{
		// Matching is per line, so a name counts only when it stands on the same line as the
		// macro. The macro's own #define is no declaration.
		if (Line.find(Macro) == std::string::npos || Line.find("#define") != std::string::npos)
		{
			continue;
		}
		AddMatches(Line, Type, Names);
		AddMatches(Line, Category, Names);
		AddMatches(Line, Function, Names);
		AddMatches(Line, Variable, Names);
	}
	return Names;
}

std::set<std::string> ReadDefinedTypeNames(const std::string& Dir)
{
	// A semicolon anywhere in the line prevents a match, which drops "class FFoo;" but keeps
	// "class FFoo : public FBar".
	static const std::regex Definition(R"(^\s*(?:template\s*<[^>]*>\s*)?(?:class|struct|namespace)\s+(?:\w+_API\s+)?(\w+)[^;]*$)");
	std::set<std::string> Names;
	for (const std::string& Line : HeaderLines(Dir))
	{
		AddMatches(Line, Definition, Names);
	}
	return Names;
}
