#include "scan.hpp"

#include <cstring>
#include <string>
#include <thread>
#include <utility>

#include "difference_report.hpp"
#include "read_block.hpp"

namespace mirrorscan {

Pause sleep_pause(std::chrono::milliseconds length) {
  return [length] { std::this_thread::sleep_for(length); };
}

Scan::Scan(const Settings& settings, std::vector<Device>& devices, Pause pause, const char* prog,
           std::FILE* out, std::FILE* err)
    : settings_(settings),
      devices_(devices),
      pause_(std::move(pause)),
      prog_(prog),
      out_(out),
      err_(err),
      order_(settings.read_order, settings.max_block) {}

int Scan::run() {
  run_timer_.start_timer(err_);
  for (cycle_ = 0; cycle_ < settings_.cycles; ++cycle_) {
    if (auto stop = run_cycle()) return *stop;
  }
  run_timer_.stop_timer_get_usec(err_);
  return finish_run();
}

std::optional<int> Scan::run_cycle() {
  const auto max_block = static_cast<long long>(settings_.max_block);
  std::fprintf(out_, "Starting cycle %d of %d on blocks %lld - %lld, with block size: %d\n",
               cycle_ + 1, settings_.cycles, settings_.staddr, max_block, bsize);
  errcount_ = 0;
  for (long long position = settings_.staddr; position < max_block; ++position) {
    const std::optional<long long> block = order_.get_block_addr_from_idx(position, err_);
    if (!block) return kChunkTableFailureStatus;
    block_ = *block;
    if (auto stop = verify_block(block_)) return stop;
  }
  if (errcount_ != 0) {
    print_result_r(out_, result_fields(), errcount_, "Read verification failed");
    std::fprintf(err_, "%s: Read verification failed... exiting...\n", prog_);
    return kFailureStatus;
  }
  return std::nullopt;
}

// A difference is only believed once it survives kMaxRereads re-reads of every device: a
// replica may be caught between two writes.
std::optional<int> Scan::verify_block(long long block) {
  int rereads = 0;
  for (;;) {
    if (auto stop = read_devices(block)) return stop;
    switch (compare_pairs(block, rereads)) {
      case PairsOutcome::kAllCompared:
        return std::nullopt;
      case PairsOutcome::kTooManyFailures:
        return kFailureStatus;
      case PairsOutcome::kReread:
        pause_();
        break;
    }
  }
}

std::optional<int> Scan::read_devices(long long block) {
  for (Device& device : devices_) {
    std::memset(device.buffer.get(), 0, bsize);
    read_timer_.start_timer(err_);
    switch (read_block(device.fd.get(), device.buffer.get(), block, bsize, err_)) {
      case kReadBlockError:
        print_result_d(out_, result_fields(), device.path, device.rusec,
                       "Error reading block data buffer");
        std::fprintf(err_, "Error reading data buffer of device %s at block %lld!\n",
                     device.path.c_str(), block);
        return kFailureStatus;
      case kReadBlockEof:
        std::fprintf(err_, "Error reading data block %lld from device %s -> got EOF!\n", block,
                     device.path.c_str());
        return kFailureStatus;
      default:
        device.rusec += read_timer_.stop_timer_get_usec(err_);
        break;
    }
  }
  return std::nullopt;
}

// Neighbouring pairs, in order; the first copy of a pair is the expected one.
Scan::PairsOutcome Scan::compare_pairs(long long block, int& rereads) {
  for (std::size_t pair = 0; pair + 1 < devices_.size(); ++pair) {
    const Device& expect = devices_[pair];
    const Device& read = devices_[pair + 1];
    const std::optional<int> first_byte = first_difference(expect.data(), read.data());
    if (!first_byte) continue;
    print_fidelity_failure(err_, cycle_, block, expect.path.c_str(), read.path.c_str(),
                           *first_byte);
    if (rereads < kMaxRereads) {
      print_retry(err_, block, ++rereads);
      return PairsOutcome::kReread;
    }
    print_lasting_difference(err_, *first_byte, expect.data(), read.data());
    if (++errcount_ > kMaxLastingDifferences) {
      report_too_many_failures(expect, read);
      return PairsOutcome::kTooManyFailures;
    }
    rereads = 0;
  }
  return PairsOutcome::kAllCompared;
}

void Scan::report_too_many_failures(const Device& expect, const Device& read) {
  std::fprintf(err_, "%s: Too many failures (%d)... exiting...\n", prog_, kMaxLastingDifferences);
  print_result_p(out_, result_fields(), static_cast<int>(devices_.size()), expect.path, read.path,
                 expect.rusec, errcount_, "Too many (3) read verification failures");
}

int Scan::finish_run() {
  print_time_results(run_timer_.start_stamp(), run_timer_.stop_stamp(), "mirrorscan",
                     settings_.cycles, out_);
  std::vector<std::string> paths;
  long long rusec = 0;
  for (const Device& device : devices_) {
    paths.push_back(device.path);
    rusec += device.rusec;
  }
  std::fprintf(out_,
               "All replica verification cycles (%d) completed OK for %d devs: ", settings_.cycles,
               static_cast<int>(paths.size()));
  for (std::size_t i = 0; i < paths.size(); ++i) {
    std::fprintf(out_, "%s%s", i == 0 ? "" : ",", paths[i].c_str());
  }
  std::fputc('\n', out_);
  print_result_s(out_, result_fields(), paths, rusec);
  return 0;
}

ResultFields Scan::result_fields() const {
  return ResultFields{.staddr = settings_.staddr,
                      .cycle = cycle_,
                      .cycles = settings_.cycles,
                      .mbrange = settings_.mbrange,
                      .blkno = block_,
                      .max_block = static_cast<long long>(settings_.max_block)};
}

}  // namespace mirrorscan
