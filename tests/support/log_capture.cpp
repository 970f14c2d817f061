/*
 * Registers the object as the syslog sink for its lifetime and keeps texts and priorities in two
 * vectors that share an index. The sink holds this object's address, so the destructor must remove
 * it.
 */
#include "log_capture.hpp"

#include <algorithm>

#include "syslog.hpp"

LogCapture::LogCapture() {
  syslog_set_sink([this](int priority, std::string_view line) {
    lines_.emplace_back(line);
    priorities_.push_back(priority);
  });
}

LogCapture::~LogCapture() { syslog_set_sink(nullptr); }

std::vector<std::string> LogCapture::at(int priority) const {
  std::vector<std::string> out;
  for (size_t i = 0; i < lines_.size(); i++)
    if (priorities_[i] == priority) out.push_back(lines_[i]);
  return out;
}

std::vector<std::string> LogCapture::matching(const std::string& text) const {
  std::vector<std::string> out;
  for (const std::string& l : lines_)
    if (l.find(text) != std::string::npos) out.push_back(l);
  return out;
}

// Needs the whole line to be equal, whereas matching() accepts a part.
bool LogCapture::has(const std::string& line) const {
  return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
}

// Both vectors are emptied together, or at() would pair lines with the wrong priorities.
void LogCapture::clear() {
  lines_.clear();
  priorities_.clear();
}

std::string LogCapture::dump() const {
  std::string out;
  for (const std::string& l : lines_) out += l + "\n";
  return out;
}
