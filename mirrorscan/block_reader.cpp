/*
 * Chooses between an io_uring reader and one blocking read at a time, and implements the latter on
 * the devices' own descriptors and buffers.
 */
#include "block_reader.hpp"

#include <cstring>
#include <utility>

#include "read_block.hpp"
#include "ring_reader.hpp"
#include "timer.hpp"

namespace mirrorscan {

SerialReader::SerialReader(std::vector<Device>& devices, RatePacer* pacer, std::FILE* err)
    : devices_(devices), pacer_(pacer), err_(err) {}

int SerialReader::read(std::size_t device, long long /*position*/, long long block) {
  Device& target = devices_[device];
  // Zeroed first, so a failed or partial read leaves no bytes of the previous block to be
  // compared.
  std::memset(target.buffer, 0, bsize);
  // Waiting before the timer starts keeps the pacing delay out of rusec; a null pacer means no
  // waiting.
  if (pacer_ != nullptr) pacer_->wait(bsize);
  Timer timer;
  timer.start_timer(err_);
  const int outcome = read_block(target.fd.get(), target.buffer, block, bsize, err_);
  if (outcome == kReadBlockComplete) target.rusec += timer.stop_timer_get_usec(err_);
  return outcome;
}

std::span<const unsigned char> SerialReader::data(std::size_t device) const {
  return devices_[device].data();
}

std::unique_ptr<BlockReader> make_block_reader(const Settings& settings,
                                               std::vector<Device>& devices, BlockPlan plan,
                                               RatePacer* pacer, std::FILE* err) {
  if (settings.queue_depth > 1) {
    int error = 0;
    if (auto ring = RingReader::create(devices, settings.queue_depth, settings.max_block,
                                       std::move(plan), pacer, err, error)) {
      // Only a ring that cannot be created falls through to the serial reader, which needs no
      // plan, so moving it above is harmless.
      if (!ring->allocate_buffers()) return nullptr;
      return ring;
    }
    std::fprintf(err, "NOTE: Cannot set up io_uring (%s), reading with queue depth 1\n",
                 std::strerror(error));
  }
  return std::make_unique<SerialReader>(devices, pacer, err);
}

}  // namespace mirrorscan
