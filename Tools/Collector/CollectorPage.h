// The collector's web page: its files, compiled into the program from Page/ beside this header,
// and the report that carries the same page with the data embedded as one self-contained file.
// The page reads the JSON endpoints (FCollectorJson) when served, and the embedded data in a
// report file; it inserts every text from the data as text, never as markup.
//
// Threads: constants and pure functions; safe on any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

struct FCollectorPageFile
{
	// "/", "/page.js", "/page.css".
	const char* Path;
	const char* ContentType;
	std::string_view Body;
};

// Every file the collector serves for its page.
const std::vector<FCollectorPageFile>& GetCollectorPageFiles();

// The Content-Security-Policy the page is served with: its own scripts, styles and endpoints only.
inline constexpr const char* CollectorPagePolicy =
	"default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self' data:; base-uri 'none'; "
	"form-action 'none'; frame-ancestors 'none'";

// One HTML file with the page, its script and style inline, and Everything (the document of
// FCollectorJson::Everything) embedded as data that no text within it can end early.
std::string RenderCollectorHtmlReport(const nlohmann::json& Everything);

// Document as JSON text that is safe inside a <script> element: '<', '>', '&' and the line
// separators U+2028 and U+2029 are written as \u escapes.
std::string JsonForScript(const nlohmann::json& Document);
