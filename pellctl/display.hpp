#pragma once

// Texts from the store on a terminal: names and values come from other
// hosts, so every byte that is not printable ASCII is shown escaped.

#include <string>
#include <vector>

namespace pellctl {

// "\xNN" for each byte outside ' '..'~', and "\\" for a backslash.
std::string printable(const std::string& text);

// A text table: columns as wide as their widest cell, two blanks apart, the
// last column not padded.
class Table {
 public:
  explicit Table(std::vector<std::string> headings);
  void add(std::vector<std::string> row);
  std::string render() const;

 private:
  std::vector<std::vector<std::string>> rows_;
};

// open + text + close, built by appending: GCC 12 at -O3 takes a short literal
// plus a temporary string for an overlapping copy and warns.
std::string enclosed(const char* open, const std::string& text, const char* close);

// "a,b,c", or "-" for none.
std::string joined(const std::vector<std::string>& items, const char* sep = ",");

}  // namespace pellctl
