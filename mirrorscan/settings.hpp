#pragma once

// Fixed limits of the tool and the settings of one run.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace mirrorscan {

// Every read, comparison and block address uses this block size.
inline constexpr int bsize = 65536;
// Direct I/O needs buffers aligned to the device's block size; 4096 covers every device we meet.
inline constexpr std::size_t kBufferAlignment = 4096;
inline constexpr unsigned long long kBlocksPerMiB = 16;
inline constexpr unsigned long long kChunkBlocks = 60;
inline constexpr std::size_t kMaxPathsCollected = 8;
inline constexpr std::size_t kMinDevices = 2;
inline constexpr std::size_t kMaxDevices = 7;
inline constexpr std::size_t kMaxPathLength = 63;
inline constexpr unsigned long long kMaxEndBlock = 16777216;
inline constexpr unsigned long long kMaxStartBlock = 65536;

// Block reads in flight per device; 1 reads one block at a time without io_uring.
inline constexpr int kMinQueueDepth = 1;
inline constexpr int kMaxQueueDepth = 64;

inline constexpr int kReadOrderSequential = 1;
inline constexpr int kReadOrderReverse = 2;
inline constexpr int kReadOrderRandomChunks = 3;

// Every failure of the tool but one (no memory for the chunk table) ends with this status.
inline constexpr int kFailureStatus = 255;
inline constexpr int kChunkTableFailureStatus = 1;

struct Settings {
  int cycles = 1;
  long long mbrange = 1024;  // end of the range, in MiB from the start of each device
  long long staddr = 0;      // first position of the range, in blocks
  int read_order = kReadOrderSequential;
  int queue_depth = kMinQueueDepth;
  // MiB per second over all devices; without it the devices are read as fast as they allow.
  std::optional<long long> limit_rate;
  bool progress = false;  // the progress line even when standard error is no terminal
  std::vector<std::string> paths;
  // One past the last position; derived from mbrange by the start-up checks.
  unsigned long long max_block = 0;
};

}  // namespace mirrorscan
