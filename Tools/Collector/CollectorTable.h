// A plain-text table for the collector's report: a header row, a dashed rule under it, then the
// rows, each column as wide as its widest cell (counted in characters, not bytes). Cells are
// shown on one line whatever they hold: control characters appear as JSON escapes.
//
// Threads: an object belongs to one thread; CellText is a pure function.
#pragma once

#include <string>
#include <vector>

class FTextTable
{
public:
	explicit FTextTable(std::vector<std::string> InHeaders);

	// Right-aligns Column (for numbers).
	void RightAlign(size_t Column);
	// Adds a row; missing cells are empty and extra cells are ignored.
	void AddRow(std::vector<std::string> Cells);
	bool IsEmpty() const { return Rows.empty(); }

	// The table, every line starting with Indent and ending with '\n', without trailing spaces.
	std::string Render(const std::string& Indent) const;

private:
	std::vector<std::string> Headers;
	std::vector<bool> RightAligned;
	std::vector<std::vector<std::string>> Rows;
};

// Text made fit for one cell: control characters become \n, \t, \u001b and so on.
std::string CellText(const std::string& Text);
