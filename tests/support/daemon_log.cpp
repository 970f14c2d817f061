#include "daemon_log.hpp"

std::vector<std::string> log_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  for (size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
    std::string line = text.substr(at, nl - at);
    size_t end = line.rfind("pelld[", 0) == 0 ? line.find("]: ") : std::string::npos;
    lines.push_back(end == std::string::npos ? line : line.substr(end + 3));
  }
  return lines;
}
