#pragma once

#include <sys/types.h>

#include <string>

// A fresh directory, removed with everything in it when the object goes.
class TempDir {
 public:
  explicit TempDir(const std::string& base = "/tmp");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Small file helpers for fixtures.
void write_file(const std::string& path, const std::string& content);
// A shell script running `body`, with `mode` (0755: one that can be run).
void write_script(const std::string& path, const std::string& body, mode_t mode = 0755);
std::string read_file(const std::string& path);
bool path_exists(const std::string& path);  // without following a final link
std::string read_link(const std::string& path);
