#include "devices.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "mirrorscan_assert.hpp"
#include "read_buffers.hpp"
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

std::span<unsigned char> Device::data() const { return {buffer, static_cast<std::size_t>(bsize)}; }

namespace {

// The buffers of all devices fit in one huge page, where reads land fastest (read_buffers.hpp).
constexpr std::size_t kBufferAreaBytes = kHugePageBytes;
static_assert(kMaxPathsCollected * bsize <= kBufferAreaBytes);

// The buffer of the device at index: the first device's open takes the area for all of them.
bool take_buffer(std::vector<Device>& devices, std::size_t index, std::FILE* err) {
  Device& device = devices[index];
  if (index == 0) {
    int rc = 0;
    std::unique_ptr<unsigned char[], FreeDeleter> area =
        allocate_read_buffers(kBufferAreaBytes, rc);
    if (!area) {
      std::fprintf(err, "Unable to alloc memory for read buffer, error: %s\n", std::strerror(rc));
      return false;
    }
    device.buffer_area = std::shared_ptr<unsigned char[]>(area.release(), FreeDeleter{});
  } else {
    device.buffer_area = devices.front().buffer_area;
  }
  device.buffer = device.buffer_area.get() + index * bsize;
  return true;
}

// Direct I/O, so every block comes from the device and not from the page cache.
std::optional<int> open_device(std::vector<Device>& devices, std::size_t index, std::FILE* err) {
  Device& device = devices[index];
  const int fd = ::open(device.path.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(err, "\nError opening device %s, error: %s!\n", device.path.c_str(),
                 std::strerror(errno));
    return kFailureStatus;
  }
  device.fd = UniqueFd(fd);
  if (!take_buffer(devices, index, err)) return kFailureStatus;
  device.rusec = 0;
  return std::nullopt;
}

}  // namespace

std::optional<int> open_devices(const std::vector<std::string>& paths, std::vector<Device>& devices,
                                std::FILE* out, std::FILE* err) {
  MIRRORSCAN_ASSERT(devices.empty());
  std::fprintf(out, "Opening %d Devices: ", static_cast<int>(paths.size()));
  for (std::size_t i = 0; i < paths.size(); ++i) {
    std::fprintf(out, "%s%s", paths[i].c_str(), i + 1 < paths.size() ? ", " : "\n");
    devices.emplace_back().path = paths[i];
    if (auto stop = open_device(devices, devices.size() - 1, err)) return stop;
  }
  return std::nullopt;
}

}  // namespace mirrorscan
