/*
 * Splits a captured daemon log into message texts that tests can compare. Text after the last
 * newline is dropped by log_lines() but still examined by complaints().
 */
#include "daemon_log.hpp"

#include <sstream>

std::vector<std::string> log_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  for (size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
    std::string line = text.substr(at, nl - at);
    // In "pelld[12]: warn: x" the "]: " is at 8, so the text from 11 is kept: "warn: x".
    size_t end = line.rfind("pelld[", 0) == 0 ? line.find("]: ") : std::string::npos;
    lines.push_back(end == std::string::npos ? line : line.substr(end + 3));
  }
  return lines;
}

std::vector<std::string> complaints(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    size_t at = line.find("]: ");
    if (at != std::string::npos) line.erase(0, at + 3);
    if (line.rfind("error: ", 0) == 0 || line.rfind("warn: ", 0) == 0) out.push_back(line);
  }
  return out;
}
