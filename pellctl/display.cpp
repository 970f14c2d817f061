/*
 * Builds plain text for a terminal: bytes escaped, lists joined, tables aligned. A table's first
 * row is its headings and fixes the number of columns; rows are only collected until render,
 * because a column's width is known once the last row is in.
 */
#include "display.hpp"

#include <algorithm>
#include <cstdio>

namespace pellctl {

std::string printable(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c >= ' ' && c <= '~') {
      out += static_cast<char>(c);
    } else {
      char esc[5];
      snprintf(esc, sizeof(esc), "\\x%02x", c);
      out += esc;
    }
  }
  return out;
}

Table::Table(std::vector<std::string> headings) { rows_.push_back(std::move(headings)); }

void Table::add(std::vector<std::string> row) {
  // Fills a short row with empty cells and cuts a long one, so render can index `width` by a
  // cell's position.
  row.resize(rows_.front().size());
  rows_.push_back(std::move(row));
}

std::string Table::render() const {
  std::vector<size_t> width(rows_.front().size(), 0);
  for (const auto& row : rows_)
    for (size_t i = 0; i < row.size(); i++) width[i] = std::max(width[i], row[i].size());
  std::string out;
  for (const auto& row : rows_) {
    std::string line;
    for (size_t i = 0; i < row.size(); i++) {
      line += row[i];
      // A cell of 3 bytes in a column 5 wide gets 5 - 3 + 2 = 4 blanks.
      if (i + 1 < row.size()) line += std::string(width[i] - row[i].size() + 2, ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
  }
  return out;
}

std::string joined(const std::vector<std::string>& items, const char* sep) {
  if (items.empty()) return "-";
  std::string out;
  for (const std::string& item : items) out += (out.empty() ? "" : sep) + item;
  return out;
}

std::string enclosed(const char* open, const std::string& text, const char* close) {
  std::string result = open;
  result += text;
  result += close;
  return result;
}

}  // namespace pellctl
