/*
 * Opens the replicas and ties each descriptor and read buffer to a Device that gives both back
 * when it goes. open_devices appends a Device before filling it, so a failure leaves a partly
 * filled last entry, which its destructor handles.
 */
#include "devices.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "settings.hpp"

namespace mirrorscan {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Without this test a self-move would close the descriptor and keep its dead number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

int UniqueFd::release() {
  // -1 marks an empty owner, so a moved-from object closes nothing.
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

std::span<unsigned char> Device::data() const {
  return {buffer.get(), static_cast<std::size_t>(bsize)};
}

namespace {

// Direct I/O, so every block comes from the device and not from the page cache.
std::optional<int> open_device(const std::string& path, Device& device, std::FILE* err) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(err, "\nError opening device %s, error: %s!\n", path.c_str(),
                 std::strerror(errno));
    return kFailureStatus;
  }
  device.fd = UniqueFd(fd);
  void* memory = nullptr;
  // posix_memalign returns its error number and does not set errno, hence strerror(rc) below.
  const int rc = ::posix_memalign(&memory, kBufferAlignment, bsize);
  if (rc != 0) {
    std::fprintf(err, "Unable to alloc memory for read buffer, error: %s\n", std::strerror(rc));
    return kFailureStatus;
  }
  device.buffer.reset(static_cast<unsigned char*>(memory));
  device.rusec = 0;
  return std::nullopt;
}

}  // namespace

std::optional<int> open_devices(const std::vector<std::string>& paths, std::vector<Device>& devices,
                                std::FILE* out, std::FILE* err) {
  std::fprintf(out, "Opening %d Devices: ", static_cast<int>(paths.size()));
  for (std::size_t i = 0; i < paths.size(); ++i) {
    // Printed before the open, so a failure at the first of several paths leaves the line ending
    // in a comma; the open error therefore begins with a newline.
    std::fprintf(out, "%s%s", paths[i].c_str(), i + 1 < paths.size() ? ", " : "\n");
    Device& device = devices.emplace_back();
    device.path = paths[i];
    if (auto stop = open_device(paths[i], device, err)) return stop;
  }
  return std::nullopt;
}

}  // namespace mirrorscan
