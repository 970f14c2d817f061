#pragma once

// The opened replicas: one read-only direct-I/O descriptor and one aligned block buffer each.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace mirrorscan {

// Owns a descriptor and closes it when it goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  int release();

 private:
  int fd_ = -1;
};

struct FreeDeleter {
  void operator()(unsigned char* p) const { std::free(p); }
};

struct Device {
  std::string path;
  UniqueFd fd;
  // Every device's buffer lies in one area, which each device keeps alive.
  std::shared_ptr<unsigned char[]> buffer_area;
  unsigned char* buffer = nullptr;  // bsize bytes of buffer_area, 4096-aligned
  long long rusec = 0;              // microseconds of this device's successful block reads

  std::span<unsigned char> data() const;
};

// Prints the Opening line and opens every path in order into devices, which starts empty. Returns
// std::nullopt when all are open, or the exit status after reporting the first failure.
[[nodiscard]] std::optional<int> open_devices(const std::vector<std::string>& paths,
                                              std::vector<Device>& devices, std::FILE* out,
                                              std::FILE* err);

}  // namespace mirrorscan
