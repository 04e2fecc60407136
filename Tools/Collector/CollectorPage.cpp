/*
 * The page's files are handed out from one table, and a report is made by replacing three markers
 * in the same HTML with a policy, the inline style, and the data followed by the inline script.
 * One nonce, drawn anew for each report, links the policy to the elements it allows. The data is
 * escaped first, because an HTML parser ends a script element at its closing tag even inside a
 * JSON string.
 */
#include "CollectorPage.h"

#include <random>

extern const std::string_view CollectorPage_index_html;
extern const std::string_view CollectorPage_page_js;
extern const std::string_view CollectorPage_page_css;

namespace
{
	// Replaces the first Marker in Text with Replacement.
	void ReplaceMarker(std::string& Text, const std::string& Marker, const std::string& Replacement)
	{
		// A marker that is not found is skipped without an error, so the markers below must match
		// the page's HTML byte for byte.
		const size_t At = Text.find(Marker);
		if (At != std::string::npos)
		{
			Text.replace(At, Marker.size(), Replacement);
		}
	}

	// A fresh token for the report's policy, so that no markup but the report's own may run.
	std::string MakeNonce()
	{
		static constexpr char Digits[] = "0123456789abcdef";
		std::random_device Source;
		std::string Nonce;
		for (int Index = 0; Index < 32; ++Index)
		{
			Nonce += Digits[Source() % 16];
		}
		return Nonce;
	}
}

const std::vector<FCollectorPageFile>& GetCollectorPageFiles()
{
	static const std::vector<FCollectorPageFile> Files = {
		{"/", "text/html; charset=utf-8", CollectorPage_index_html},
		{"/page.js", "text/javascript; charset=utf-8", CollectorPage_page_js},
		{"/page.css", "text/css; charset=utf-8", CollectorPage_page_css},
	};
	return Files;
}

std::string JsonForScript(const nlohmann::json& Document)
{
	const std::string Text = Document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
	std::string Out;
	Out.reserve(Text.size());
	for (size_t Index = 0; Index < Text.size(); ++Index)
	{
		const char Byte = Text[Index];
		// Outside strings JSON has none of these, so escaping them everywhere keeps the meaning.
		if (Byte == '<' || Byte == '>' || Byte == '&')
		{
			Out += Byte == '<' ? "\\u003c" : Byte == '>' ? "\\u003e" : "\\u0026";
		}
		else if (Byte == '\xE2' && Index + 2 < Text.size() && Text[Index + 1] == '\x80' && (Text[Index + 2] == '\xA8' || Text[Index + 2] == '\xA9'))
		{
			Out += Text[Index + 2] == '\xA8' ? "\\u2028" : "\\u2029";
			// U+2028 is E2 80 A8 in UTF-8 and U+2029 ends in A9 instead. The loop's own step
			// passes the first byte, and this passes the other two.
			Index += 2;
		}
		else
		{
			Out += Byte;
		}
	}
	return Out;
}

std::string RenderCollectorHtmlReport(const nlohmann::json& Everything)
{
	const std::string Nonce = MakeNonce();
	std::string Html(CollectorPage_index_html);
	const std::string Policy = "default-src 'none'; script-src 'nonce-" + Nonce + "'; style-src 'nonce-" + Nonce + "'; img-src data:; base-uri 'none'; form-action 'none'";
	ReplaceMarker(Html, "<!--policy-->", "<meta http-equiv=\"Content-Security-Policy\" content=\"" + Policy + "\">");
	ReplaceMarker(Html, "<link rel=\"stylesheet\" href=\"/page.css\">", "<style nonce=\"" + Nonce + "\">\n" + std::string(CollectorPage_page_css) + "</style>");
	// The data comes before the script so that it is already in the document when the script runs.
	// Its type makes it a data block that is not executed, so it carries no nonce.
	ReplaceMarker(Html, "<script src=\"/page.js\"></script>",
		"<script id=\"vq-data\" type=\"application/json\">" + JsonForScript(Everything) + "</script>\n<script nonce=\"" + Nonce + "\">\n" +
			std::string(CollectorPage_page_js) + "</script>");
	return Html;
}
