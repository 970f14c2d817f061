#pragma once

#include <string>
#include <vector>

// Captures every formatted log line for the life of the object.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  const std::vector<std::string>& lines() const { return lines_; }
  // Lines of one priority (LOG_ERR, ...).
  std::vector<std::string> at(int priority) const;
  // Lines containing `text`.
  std::vector<std::string> matching(const std::string& text) const;
  bool has(const std::string& line) const;
  void clear();
  // All lines joined by newlines, for failure messages.
  std::string dump() const;

 private:
  std::vector<std::string> lines_;
  std::vector<int> priorities_;
};
