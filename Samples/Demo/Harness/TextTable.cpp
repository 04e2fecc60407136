/*
 * Lays out rows of text as aligned columns. AddRow brings each row to the header's column count
 * and cleans its cells, which lets Render index and pad them without further checks. Render works
 * in two passes: it first finds the widest cell of each column, then writes header, rule and rows
 * at those widths.
 */
#include "TextTable.h"

#include <algorithm>

namespace
{
	// Characters of UTF-8 text: every byte that does not continue a sequence.
	size_t Width(const std::string& Text)
	{
		// Continuation bytes have the form 10xxxxxx: a character stored as C3 A9 counts once, for
		// C3, and has width 1.
		return size_t(std::count_if(Text.begin(), Text.end(), [](char Byte) { return (static_cast<unsigned char>(Byte) & 0xC0) != 0x80; }));
	}

	std::string OneLine(std::string Text)
	{
		std::replace_if(Text.begin(), Text.end(), [](char Byte) { return static_cast<unsigned char>(Byte) < 0x20 || Byte == 0x7F; }, '?');
		return Text;
	}

	std::string RenderRow(const std::vector<std::string>& Cells, const std::vector<size_t>& Widths, const std::vector<bool>& Right)
	{
		std::string Line;
		for (size_t Column = 0; Column < Widths.size(); ++Column)
		{
			// Widths holds the column's maximum, so this unsigned subtraction cannot wrap.
			const std::string Padding(Widths[Column] - Width(Cells[Column]), ' ');
			Line += (Column > 0 ? "  " : "") + (Right[Column] ? Padding + Cells[Column] : Cells[Column] + Padding);
		}
		// On a line of blanks only, find_last_not_of returns npos, and npos + 1 wraps to 0, which
		// gives an empty string.
		return Line.substr(0, Line.find_last_not_of(' ') + 1);
	}
}

FTextTable::FTextTable(std::vector<std::string> InHeaders)
	: Headers(std::move(InHeaders))
	, RightAligned(Headers.size(), false)
{
}

void FTextTable::RightAlign(size_t Column)
{
	if (Column < RightAligned.size())
	{
		RightAligned[Column] = true;
	}
}

void FTextTable::AddRow(std::vector<std::string> Cells)
{
	Cells.resize(Headers.size());
	for (std::string& Cell : Cells)
	{
		Cell = OneLine(std::move(Cell));
	}
	Rows.push_back(std::move(Cells));
}

std::string FTextTable::Render(const std::string& Indent) const
{
	std::vector<size_t> Widths;
	for (size_t Column = 0; Column < Headers.size(); ++Column)
	{
		Widths.push_back(Width(Headers[Column]));
		for (const std::vector<std::string>& Row : Rows)
		{
			Widths[Column] = std::max(Widths[Column], Width(Row[Column]));
		}
	}
	std::vector<std::string> Rule;
	for (size_t Column = 0; Column < Widths.size(); ++Column)
	{
		Rule.push_back(std::string(Widths[Column], '-'));
	}
	std::string Out = Indent + RenderRow(Headers, Widths, RightAligned) + "\n" + Indent + RenderRow(Rule, Widths, RightAligned) + "\n";
	for (const std::vector<std::string>& Row : Rows)
	{
		Out += Indent + RenderRow(Row, Widths, RightAligned) + "\n";
	}
	return Out;
}
