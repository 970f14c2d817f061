#pragma once

// The verification cycles: every block of the range read from every device, neighbouring copies
// compared, differing blocks re-read after a pause, and the end-of-run report.

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "block_order.hpp"
#include "block_reader.hpp"
#include "devices.hpp"
#include "progress_line.hpp"
#include "rate_pacer.hpp"
#include "result_lines.hpp"
#include "settings.hpp"
#include "timer.hpp"

namespace mirrorscan {

// Runs between a difference and the re-read that checks whether it lasts.
using Pause = std::function<void()>;

// The tool waits this long before each re-read, giving writes in flight time to land.
inline constexpr std::chrono::seconds kRetryPause{5};
// A block whose copies still differ after this many re-reads has a lasting difference.
inline constexpr int kMaxRereads = 3;
// The run ends at once when a cycle meets more lasting differences than this.
inline constexpr int kMaxLastingDifferences = 3;

Pause sleep_pause(std::chrono::milliseconds length);

class Scan {
 public:
  // settings have passed the start-up checks and devices are open, in command-line order.
  // prog names the tool in the closing error lines. With a queue depth above 1 this sets up the
  // concurrent reads, or says on err that it cannot and reads one block at a time.
  Scan(const Settings& settings, std::vector<Device>& devices, Pause pause, const char* prog,
       std::FILE* out, std::FILE* err);
  ~Scan();
  Scan(const Scan&) = delete;
  Scan& operator=(const Scan&) = delete;

  // Runs every cycle and reports the outcome; returns the exit status.
  [[nodiscard]] int run();

 private:
  enum class PairsOutcome { kAllCompared, kReread, kTooManyFailures };

  std::optional<int> run_cycle();
  std::optional<int> verify_block(long long position, long long block);
  std::optional<int> read_devices(long long position, long long block);
  PairsOutcome compare_pairs(long long block, int& rereads);
  void report_too_many_failures(const Device& expect, const Device& read);
  int finish_run();
  ResultFields result_fields() const;

  const Settings& settings_;
  std::vector<Device>& devices_;
  Pause pause_;
  const char* prog_;
  std::unique_ptr<ProgressLine> progress_;  // none unless wanted
  std::FILE* out_;                          // through progress_ when there is one
  std::FILE* err_;
  BlockOrder order_;
  std::optional<RatePacer> pacer_;
  std::unique_ptr<BlockReader> reader_;  // none when its buffers cannot be had
  Timer run_timer_;                      // from the first cycle's start to the last cycle's end
  int cycle_ = 0;                        // cycles completed before the current one
  int errcount_ = 0;                     // lasting differences in the current cycle
  long long block_ = 0;                  // the last block read
};

}  // namespace mirrorscan
