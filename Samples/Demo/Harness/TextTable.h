// A plain-text table for the demo's report: a header row, a dashed rule under it, then the rows,
// each column as wide as its widest cell (counted in characters, not bytes). A cell is kept on
// one line: control characters in it are shown as '?'.
//
// Threads: an object belongs to one thread.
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

	// The table, every line starting with Indent and ending with '\n', without trailing spaces.
	std::string Render(const std::string& Indent) const;

private:
	std::vector<std::string> Headers;
	std::vector<bool> RightAligned;
	std::vector<std::vector<std::string>> Rows;
};
