#pragma once

// Test-only: making an open replica fail its next reads, for a scan running in this process.

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace mirrorscan::testing {

// Puts a write-only descriptor of path in place of the descriptor this process has open on it,
// so that every later read through that number fails with "Bad file descriptor". false when no
// descriptor of this process is open on path.
inline bool break_reads_of(const std::string& path) {
  std::error_code error;
  const std::filesystem::path wanted = std::filesystem::canonical(path, error);
  if (error) return false;
  int victim = -1;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    std::error_code ignored;
    if (std::filesystem::read_symlink(entry.path(), ignored) == wanted) {
      victim = std::stoi(entry.path().filename().string());
      break;
    }
  }
  if (victim < 0) return false;
  const int write_only = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (write_only < 0) return false;
  const bool replaced = ::dup3(write_only, victim, O_CLOEXEC) == victim;
  ::close(write_only);
  return replaced;
}

}  // namespace mirrorscan::testing
