/*
 * Runs the verification cycles: each position of the range becomes a block address, that block is
 * read from every device, and neighbouring copies are compared. An empty optional passed up from
 * read_devices, verify_block or run_cycle means go on, while a value is the exit status and ends
 * the run at once. The result lines are filled from cycle_, block_ and errcount_, so these must be
 * current before anything that can fail.
 */
#include "scan.hpp"

#include <string>
#include <thread>
#include <utility>

#include "difference_report.hpp"
#include "mirrorscan_assert.hpp"
#include "read_block.hpp"

namespace mirrorscan {

// The length is captured by value because the returned function outlives this call.
Pause sleep_pause(std::chrono::milliseconds length) {
  return [length] { std::this_thread::sleep_for(length); };
}

namespace {

std::unique_ptr<ProgressLine> make_progress(const Settings& settings, std::size_t devices,
                                            std::FILE* out, std::FILE* err) {
  if (!progress_wanted(settings.progress, err)) return nullptr;
  // The cast comes first because max_block is unsigned and would turn the whole subtraction
  // unsigned. With staddr 384 and max_block 16384 the line counts 16000 positions per cycle.
  const auto positions = static_cast<long long>(settings.max_block) - settings.staddr;
  return std::make_unique<ProgressLine>(out, err, settings.cycles, positions,
                                        static_cast<long long>(devices) * bsize);
}

}  // namespace

// Members initialise in the order the class declares them, and progress_ must stay ahead of out_
// and err_, which take their streams from it.
Scan::Scan(const Settings& settings, std::vector<Device>& devices, Pause pause, const char* prog,
           std::FILE* out, std::FILE* err)
    : settings_(settings),
      devices_(devices),
      pause_(std::move(pause)),
      prog_(prog),
      progress_(make_progress(settings, devices.size(), out, err)),
      out_(progress_ ? progress_->out() : out),
      err_(progress_ ? progress_->err() : err),
      order_(settings.read_order, settings.max_block) {
  // Filled before the reader is made, since the reader gets a pointer to the pacer held inside
  // pacer_.
  if (settings.limit_rate) pacer_.emplace(*settings.limit_rate);
  // The scan asks for each position's address before reading it, so the order's table exists
  // by the time the reader looks ahead.
  BlockPlan plan = [this](long long position) {
    const std::optional<long long> block = order_.get_block_addr_from_idx(position, err_);
    MIRRORSCAN_ASSERT(block.has_value());
    return *block;
  };
  reader_ =
      make_block_reader(settings, devices, std::move(plan), pacer_ ? &*pacer_ : nullptr, err_);
}

// The reader goes first: it waits for reads in flight, and may still print through progress_.
Scan::~Scan() { reader_.reset(); }

int Scan::run() {
  if (!reader_) return kFailureStatus;
  run_timer_.start_timer(err_);
  // The counter is a member so that result lines can report completed cycles: a failure during the
  // third of five reports 2, and success leaves it at 5.
  for (cycle_ = 0; cycle_ < settings_.cycles; ++cycle_) {
    if (auto stop = run_cycle()) return *stop;
  }
  // finish_run prints both time stamps, so the timer has to stop first.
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
    // Stored before the reads, so a failure below is reported with this block and not the one
    // before.
    block_ = *block;
    if (auto stop = verify_block(position, block_)) return stop;
    if (progress_) progress_->position_done(cycle_, position - settings_.staddr + 1);
  }
  // Up to three lasting differences let the cycle run to its end, and the run then stops here
  // before another cycle starts.
  if (errcount_ != 0) {
    print_result_r(out_, result_fields(), errcount_, "Read verification failed");
    std::fprintf(err_, "%s: Read verification failed... exiting...\n", prog_);
    return kFailureStatus;
  }
  return std::nullopt;
}

// A difference is only believed once it survives kMaxRereads re-reads of every device: a
// replica may be caught between two writes.
std::optional<int> Scan::verify_block(long long position, long long block) {
  int rereads = 0;
  for (;;) {
    if (auto stop = read_devices(position, block)) return stop;
    switch (compare_pairs(block, rereads)) {
      case PairsOutcome::kAllCompared:
        return std::nullopt;
      case PairsOutcome::kTooManyFailures:
        return kFailureStatus;
      case PairsOutcome::kReread:
        // Results already read ahead are dropped along with this block's, and the ring reader
        // waits out its reads in flight, so what is compared next was read after the pause.
        reader_->forget_reads();
        pause_();
        break;
    }
  }
}

// Devices must be asked in index order: the ring reader moves its window to the position only when
// device 0 is read.
std::optional<int> Scan::read_devices(long long position, long long block) {
  for (std::size_t index = 0; index < devices_.size(); ++index) {
    const Device& device = devices_[index];
    switch (reader_->read(index, position, block)) {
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
        break;
    }
  }
  return std::nullopt;
}

// Neighbouring pairs, in order; the first copy of a pair is the expected one.
Scan::PairsOutcome Scan::compare_pairs(long long block, int& rereads) {
  // Written as pair + 1 so that an empty list cannot wrap the unsigned size; five devices give
  // four pairs.
  for (std::size_t pair = 0; pair + 1 < devices_.size(); ++pair) {
    const Device& expect = devices_[pair];
    const Device& read = devices_[pair + 1];
    const std::span<const unsigned char> expect_data = reader_->data(pair);
    const std::span<const unsigned char> read_data = reader_->data(pair + 1);
    const std::optional<int> first_byte = first_difference(expect_data, read_data);
    if (!first_byte) continue;
    print_fidelity_failure(err_, cycle_, block, expect.path.c_str(), read.path.c_str(),
                           *first_byte);
    // With a limit of 3, differences seen at counts 0, 1 and 2 each ask for a re-read, and one
    // seen at count 3 is taken as lasting.
    if (rereads < kMaxRereads) {
      print_retry(err_, block, ++rereads);
      return PairsOutcome::kReread;
    }
    print_lasting_difference(err_, *first_byte, expect_data, read_data);
    // The count is raised before the test, so the fourth lasting difference ends the run.
    if (++errcount_ > kMaxLastingDifferences) {
      report_too_many_failures(expect, read);
      return PairsOutcome::kTooManyFailures;
    }
    rereads = 0;
  }
  return PairsOutcome::kAllCompared;
}

// The error line prints the limit, 3, while the result line carries the actual count, 4. The 3 in
// the result text is a literal and does not follow the constant.
void Scan::report_too_many_failures(const Device& expect, const Device& read) {
  std::fprintf(err_, "%s: Too many failures (%d)... exiting...\n", prog_, kMaxLastingDifferences);
  print_result_p(out_, result_fields(), static_cast<int>(devices_.size()), expect.path, read.path,
                 expect.rusec, errcount_, "Too many (3) read verification failures");
}

int Scan::finish_run() {
  print_time_results(run_timer_.start_stamp(), run_timer_.stop_stamp(), "mirrorscan",
                     settings_.cycles, out_);
  std::vector<std::string> paths;
  // Summed over devices that may be busy at the same time, so it can exceed the elapsed time: five
  // devices each busy for 10 s together give 50 s.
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
