/*
 * Builds a plain-text table in two phases: rows are collected with their cells already escaped,
 * then rendering measures every column before it writes the first line. AddRow gives each row
 * exactly as many cells as there are headers, which lets Render index widths and alignments by
 * column without a check. Header texts are measured and printed as given, without the escaping
 * that row cells get.
 */
#include "CollectorTable.h"

#include <algorithm>
#include <cstdio>

namespace
{
	// Characters of UTF-8 text: every byte that does not continue a character.
	size_t DisplayWidth(const std::string& Text)
	{
		// "é" is the bytes C3 A9: A9 masked with C0 gives 80 and is skipped, so the width is 1.
		return size_t(std::count_if(Text.begin(), Text.end(), [](char Byte) { return (static_cast<unsigned char>(Byte) & 0xC0) != 0x80; }));
	}

	void AppendPadded(std::string& Line, const std::string& Cell, size_t Width, bool bRight)
	{
		// The min keeps the unsigned subtraction from wrapping when the cell is wider than Width.
		const std::string Padding(Width - std::min(Width, DisplayWidth(Cell)), ' ');
		Line += bRight ? Padding + Cell : Cell + Padding;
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
		Cell = CellText(Cell);
	}
	Rows.push_back(std::move(Cells));
}

std::string FTextTable::Render(const std::string& Indent) const
{
	std::vector<size_t> Widths;
	for (const std::string& Header : Headers)
	{
		Widths.push_back(DisplayWidth(Header));
	}
	for (const std::vector<std::string>& Row : Rows)
	{
		for (size_t Column = 0; Column < Row.size(); ++Column)
		{
			Widths[Column] = std::max(Widths[Column], DisplayWidth(Row[Column]));
		}
	}
	std::vector<std::string> Rule;
	for (const size_t Width : Widths)
	{
		Rule.push_back(std::string(Width, '-'));
	}
	std::string Out;
	const auto AppendLine = [&](const std::vector<std::string>& Cells) {
		std::string Line = Indent;
		for (size_t Column = 0; Column < Cells.size(); ++Column)
		{
			Line += Column > 0 ? "  " : "";
			AppendPadded(Line, Cells[Column], Widths[Column], RightAligned[Column]);
		}
		// For a line of spaces only, npos + 1 wraps to 0 and the line becomes empty.
		Line.erase(Line.find_last_not_of(' ') + 1);
		Out += Line + "\n";
	};
	AppendLine(Headers);
	AppendLine(Rule);
	for (const std::vector<std::string>& Row : Rows)
	{
		AppendLine(Row);
	}
	return Out;
}

std::string CellText(const std::string& Text)
{
	std::string Out;
	for (const char Byte : Text)
	{
		const unsigned char Code = static_cast<unsigned char>(Byte);
		// Bytes from 0x80 up pass unchanged, so multi-byte UTF-8 characters stay whole.
		if (Code >= 0x20 && Code != 0x7F)
		{
			Out += Byte;
			continue;
		}
		switch (Byte)
		{
		case '\n': Out += "\\n"; break;
		case '\r': Out += "\\r"; break;
		case '\t': Out += "\\t"; break;
		default:
		{
			char Escape[8];
			std::snprintf(Escape, sizeof(Escape), "\\u%04x", Code);
			Out += Escape;
		}
		}
	}
	return Out;
}
