#pragma once

// Test-only: replica files in a scratch directory on a file system that takes direct I/O.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "settings.hpp"

namespace mirrorscan::testing {

// tmpfs refuses O_DIRECT, so a probe file decides whether a directory will do.
inline bool supports_direct_io(const std::string& dir) {
  const std::string probe = dir + "/direct-io-probe";
  {
    std::ofstream file(probe, std::ios::binary);
    file << std::string(kBufferAlignment, 'p');
    if (!file) return false;
  }
  bool ok = false;
  const int fd = ::open(probe.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
  if (fd >= 0) {
    void* buffer = nullptr;
    if (::posix_memalign(&buffer, kBufferAlignment, kBufferAlignment) == 0) {
      ok = ::pread(fd, buffer, kBufferAlignment, 0) == static_cast<ssize_t>(kBufferAlignment);
      std::free(buffer);
    }
    ::close(fd);
  }
  std::filesystem::remove(probe);
  return ok;
}

// A fresh directory, removed with everything in it when the object goes. path() is empty when
// no candidate file system takes direct I/O.
class ScratchDir {
 public:
  ScratchDir() {
    for (const std::string& base : candidates()) {
      std::string pattern = base + "/mirrorscan-XXXXXX";
      if (::mkdtemp(pattern.data()) == nullptr) continue;
      if (supports_direct_io(pattern)) {
        path_ = pattern;
        return;
      }
      std::filesystem::remove_all(pattern);
    }
  }
  ~ScratchDir() {
    if (!path_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(path_, ignored);
    }
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  // Device paths are limited to 63 characters, so the scratch directory must sit under a short
  // base wherever the build tree lives. /var/tmp is on disk on Debian; /tmp may be tmpfs.
  static std::vector<std::string> candidates() {
    std::vector<std::string> bases{"/var/tmp", "/tmp"};
    if (const char* tmpdir = std::getenv("TMPDIR")) {
      if (std::string_view(tmpdir).size() <= kMaxBaseLength) bases.emplace_back(tmpdir);
    }
    return bases;
  }

  // Leaves room for "/mirrorscan-XXXXXX/" and a replica's file name.
  static constexpr std::size_t kMaxBaseLength = 24;

  std::string path_;
};

// The byte every replica holds at a given offset: varied enough that a block read from the wrong
// place never matches.
inline unsigned char pattern_byte(unsigned long long offset) {
  return static_cast<unsigned char>((offset * 2654435761ULL) >> 11);
}

inline void write_replica(const std::string& path, long long blocks) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  std::vector<char> block(static_cast<std::size_t>(bsize));
  for (long long b = 0; b < blocks; ++b) {
    for (std::size_t i = 0; i < block.size(); ++i) {
      block[i] = static_cast<char>(pattern_byte(static_cast<unsigned long long>(b) * bsize + i));
    }
    file.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
}

// Overwrites bytes in place, at offset bytes into block.
inline void write_bytes(const std::string& path, long long block, int offset,
                        std::string_view bytes) {
  std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
  file.seekp(block * bsize + offset);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace mirrorscan::testing
