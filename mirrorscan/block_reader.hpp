#pragma once

// Where the scan gets every device's copy of a block: one read at a time, or many in flight.

#include <cstddef>
#include <cstdio>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "devices.hpp"
#include "rate_pacer.hpp"
#include "settings.hpp"

namespace mirrorscan {

// The block address of a position of the current order; positions below one already asked for
// never fail.
using BlockPlan = std::function<long long(long long position)>;

class BlockReader {
 public:
  virtual ~BlockReader() = default;

  // Reads the block at a position of the order (its address is block) from one device into the
  // buffer that data() shows. For each visit of a position the devices are asked in order, from
  // the first. Returns kReadBlockComplete, kReadBlockError or kReadBlockEof, with failures
  // reported on standard error in read_block's words.
  [[nodiscard]] virtual int read(std::size_t device, long long position, long long block) = 0;

  // The device's copy of the block last read from it.
  [[nodiscard]] virtual std::span<const unsigned char> data(std::size_t device) const = 0;

  // Called before the pause that precedes a re-read: nothing read up to now is used after it.
  virtual void forget_reads() = 0;
};

// One read at a time, in device order, each timed into the device's rusec.
class SerialReader final : public BlockReader {
 public:
  SerialReader(std::vector<Device>& devices, RatePacer* pacer, std::FILE* err);

  int read(std::size_t device, long long position, long long block) override;
  std::span<const unsigned char> data(std::size_t device) const override;
  void forget_reads() override {}

 private:
  std::vector<Device>& devices_;
  RatePacer* pacer_;
  std::FILE* err_;
};

// The reader for settings.queue_depth: with more than one read in flight an io_uring reader, or,
// when the kernel will not give us a ring, the serial reader after a note on err. nullptr after
// reporting that the io_uring reader's buffers cannot be had.
[[nodiscard]] std::unique_ptr<BlockReader> make_block_reader(const Settings& settings,
                                                             std::vector<Device>& devices,
                                                             BlockPlan plan, RatePacer* pacer,
                                                             std::FILE* err);

}  // namespace mirrorscan
