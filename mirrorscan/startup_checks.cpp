/*
 * Settles the block range of a scan and decides whether its settings can be run. The range end is
 * computed first, because the Settings line and the range check both read max_block; the line is
 * printed before any refusal, so refused values still show on out. The checks then run one by one,
 * and the first that fails reports on err and supplies the exit status. The caller's settings stay
 * changed even after a refusal.
 */
#include "startup_checks.hpp"

#include "options.hpp"

namespace mirrorscan {
namespace {

// Unsigned on purpose: a negative mbrange becomes a huge block count that the range check
// refuses, and no signed overflow can occur.
void compute_max_block(Settings& settings, std::FILE* err) {
  settings.max_block = static_cast<unsigned long long>(settings.mbrange) * kBlocksPerMiB;
  const unsigned long long spare = settings.max_block % kChunkBlocks;
  if (settings.read_order != kReadOrderRandomChunks || spare == 0) return;
  // Rounds down to whole chunks: two and a half chunks become two, and a range shorter than one
  // chunk becomes 0, which range_is_valid refuses.
  settings.max_block -= spare;
  settings.mbrange = static_cast<long long>(settings.max_block / kBlocksPerMiB);
  std::fprintf(err, "NOTE: Adjusting max block to %lld (%lld MBytes)\n",
               static_cast<long long>(settings.max_block), settings.mbrange);
}

void print_settings_line(const Settings& settings, std::FILE* out) {
  std::fprintf(out,
               "Settings: cycles = %d, start_addr = %lld, read_order = %d (%s), mbrange = %lld MB "
               "(max block %lld)\n",
               settings.cycles, settings.staddr, settings.read_order,
               read_order_name(settings.read_order), settings.mbrange,
               static_cast<long long>(settings.max_block));
}

// Compared unsigned, so negative values fail too.
bool range_is_valid(const Settings& settings) {
  const auto start = static_cast<unsigned long long>(settings.staddr);
  // max_block is one past the last block, so a start equal to it is refused, and so is any start
  // when max_block is 0.
  return start < settings.max_block && settings.max_block <= kMaxEndBlock &&
         start <= kMaxStartBlock;
}

bool device_count_is_valid(const Settings& settings) {
  return settings.paths.size() >= kMinDevices && settings.paths.size() <= kMaxDevices;
}

}  // namespace

std::optional<int> check_settings(Settings& settings, std::FILE* out, std::FILE* err) {
  compute_max_block(settings, err);
  print_settings_line(settings, out);
  if (!range_is_valid(settings)) {
    std::fprintf(err, "Error: Invalid start address= %lld or max block addr= %lld!\n",
                 settings.staddr, static_cast<long long>(settings.max_block));
    return kFailureStatus;
  }
  if (!device_count_is_valid(settings)) {
    std::fprintf(err, "Error: Invalid number of test devices %d!\n",
                 static_cast<int>(settings.paths.size()));
    return kFailureStatus;
  }
  // With no cycle there is nothing to time or divide by, and nothing verified to report.
  if (settings.cycles < 1) {
    std::fprintf(err, "Error: Invalid cycle count %d!\n", settings.cycles);
    return kFailureStatus;
  }
  if (settings.queue_depth < kMinQueueDepth || settings.queue_depth > kMaxQueueDepth) {
    std::fprintf(err, "Error: Invalid queue depth %d (%d - %d)!\n", settings.queue_depth,
                 kMinQueueDepth, kMaxQueueDepth);
    return kFailureStatus;
  }
  // An unset limit passes; only a limit that was given has to be at least 1.
  if (settings.limit_rate && *settings.limit_rate < 1) {
    std::fprintf(err, "Error: Invalid rate limit %lld MiB/s!\n", *settings.limit_rate);
    return kFailureStatus;
  }
  return std::nullopt;
}

}  // namespace mirrorscan
