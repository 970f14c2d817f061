#pragma once

// Test-only: the parts of a run's output that are measured times, which vary from run to run.

#include <cctype>
#include <cstdlib>
#include <string>
#include <utility>

namespace mirrorscan::testing {

// text with every rusec value and the figures of the TOTAL TIME and AVG TIME/CALL lines
// replaced by "#".
inline std::string without_time_figures(const std::string& text) {
  std::string result;
  std::size_t from = 0;
  while (from < text.size()) {
    std::size_t end = text.find('\n', from);
    end = end == std::string::npos ? text.size() : end + 1;
    std::string line = text.substr(from, end - from);
    from = end;
    for (const char* label : {"TOTAL TIME    : ", "AVG TIME/CALL : "}) {
      const std::size_t at = line.find(label);
      if (at != std::string::npos)
        line = line.substr(0, at + std::char_traits<char>::length(label)) + "#\n";
    }
    const std::string key = "rusec=";
    for (std::size_t at = line.find(key); at != std::string::npos; at = line.find(key, at + 1)) {
      std::size_t digits = at + key.size();
      while (digits < line.size() && std::isdigit(static_cast<unsigned char>(line[digits]))) {
        ++digits;
      }
      // Built by appending: GCC 12 at -O3 misreads replace() as an overlapping copy.
      std::string masked = line.substr(0, at + key.size());
      masked += '#';
      masked.append(line, digits, std::string::npos);
      line = std::move(masked);
    }
    result += line;
  }
  return result;
}

// The microseconds of the TOTAL TIME line, or -1 when there is none.
inline long long total_usecs(const std::string& out) {
  const std::string label = "TOTAL TIME    : ";
  const std::size_t at = out.find(label);
  if (at == std::string::npos) return -1;
  const std::size_t secs = out.find("secs, ", at);
  if (secs == std::string::npos) return -1;
  return std::strtoll(out.c_str() + secs + 6, nullptr, 10);
}

}  // namespace mirrorscan::testing
