#pragma once

// Block reads through io_uring: up to a queue depth of reads in flight on every device at once,
// each into its own aligned buffer, handed to the scan in the order of its positions.
//
// Every device keeps its reads in flight on its own: a read that completes is replaced at once
// by the device's next one, as long as that lies within the window ahead of the position the
// scan is looking at (16 times the depth, at most 256 positions). So one slow read of one device
// holds up neither the other devices nor the reads behind it, and the scan finds the copies it
// compares next already read.

#include <liburing.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "block_reader.hpp"

namespace mirrorscan {

class RingReader final : public BlockReader {
 public:
  // Reads ahead up to depth positions of plan, none at or past end_position. std::nullptr, with
  // the error number in error, when the kernel gives us no ring (too old, or refused by a
  // filter); the caller then reads one block at a time.
  [[nodiscard]] static std::unique_ptr<RingReader> create(std::vector<Device>& devices, int depth,
                                                          unsigned long long end_position,
                                                          BlockPlan plan, RatePacer* pacer,
                                                          std::FILE* err, int& error);
  // Waits for every read in flight: until then the kernel may write into our buffers.
  ~RingReader() override;
  RingReader(const RingReader&) = delete;
  RingReader& operator=(const RingReader&) = delete;

  // false after reporting on err that a read buffer cannot be had.
  [[nodiscard]] bool allocate_buffers();

  int read(std::size_t device, long long position, long long block) override;
  std::span<const unsigned char> data(std::size_t device) const override;
  void forget_reads() override;

 private:
  using Clock = std::chrono::steady_clock;
  enum class SlotState { kIdle, kInFlight, kDone };

  struct Slot {
    unsigned char* buffer = nullptr;  // bsize bytes of buffers_, unless idle
    SlotState state = SlotState::kIdle;
    long long position = 0;
    long long block = 0;
    int result = 0;  // bytes read, or minus the error number
  };

  // A device's reads. rusec grows by the time during which at least one of them is in flight.
  struct DeviceReads {
    std::vector<Slot> slots;                   // the slot of a position is position % window
    std::vector<unsigned char*> free_buffers;  // of buffers_; the one freed last at the back
    int in_flight = 0;
    long long next_position = 0;  // the next position to read from this device
    Clock::time_point busy_since{};
  };

  RingReader(std::vector<Device>& devices, int depth, unsigned long long end_position,
             BlockPlan plan, RatePacer* pacer, std::FILE* err);

  Slot& slot_of(std::size_t device, long long position);
  void move_window_to(long long position);
  void issue_reads();
  void issue_one(std::size_t device, long long position, long long block);
  void submit();
  void wait_for_completions();
  void take_completions();
  void take_ready_completions();
  void take_completion(const io_uring_cqe& cqe, Clock::time_point now);
  void drain();
  // Makes a slot idle and gives its buffer back; no read of it may be in flight.
  void release(DeviceReads& reads, Slot& slot);
  void register_buffers(std::size_t bytes);

  io_uring ring_{};
  std::unique_ptr<unsigned char[], FreeDeleter> buffers_;  // every slot's, aligned
  bool buffers_registered_ = false;
  std::vector<Device>& devices_;
  std::vector<DeviceReads> reads_;
  int depth_;   // reads in flight per device, at most
  int window_;  // positions that may hold reads: the buffers of each device
  long long end_position_;
  BlockPlan plan_;
  RatePacer* pacer_;
  std::FILE* err_;
  long long head_ = -1;  // the position whose copies the scan is looking at
  int in_flight_ = 0;    // over all devices
};

}  // namespace mirrorscan
