// Reading what a shared library exports and what its headers say it may export, for the export
// tests: the dynamic symbol table through nm, demangled here; the names that the library's Public
// headers declare with its export macro; and the classes and namespaces of its Private headers.
//
// Threads: plain functions, called from the test's thread; ReadDynamicSymbols runs nm as a child
// process and blocks until it ends.
#pragma once

#include <set>
#include <string>
#include <vector>

struct FExportedSymbol
{
	std::string Mangled;
	std::string Demangled;
	// The identifiers of the qualified name outside template arguments and parameter lists
	// ("FString::Printf" for a member function, "FAnalyticsVQ" for its typeinfo).
	std::vector<std::string> Names;
	// nm's type letter: T, D, B or R for a global symbol, W, V or u for a weak or unique one.
	char Type = '?';
};

// The defined symbols of the dynamic symbol table of Library (a file path); empty when nm fails.
std::vector<FExportedSymbol> ReadDynamicSymbols(const std::string& Nm, const std::string& Library);

// True for a symbol of the namespace std or __gnu_cxx (a copy of a standard-library template).
bool IsStandardLibrarySymbol(const FExportedSymbol& Symbol);

// The identifiers that the headers under Dir declare with Macro: classes and structs marked with
// it, the functions and variables it precedes, log categories declared with it.
std::set<std::string> ReadApiNames(const std::string& Dir, const std::string& Macro);

// The classes, structs and namespaces that the headers under Dir define (forward declarations
// left out).
std::set<std::string> ReadDefinedTypeNames(const std::string& Dir);

// The identifiers of a demangled name's qualified part (see FExportedSymbol::Names).
std::vector<std::string> QualifiedNames(const std::string& Demangled);

// The output of Command (run by the shell), or "" when it cannot be started.
std::string CommandOutput(const std::string& Command);
