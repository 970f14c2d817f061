#include "ring_reader.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include "mirrorscan_assert.hpp"
#include "read_block.hpp"
#include "read_buffers.hpp"

namespace mirrorscan {
namespace {

// How far ahead of the position the scan compares each device reads: this many times its depth,
// but no more than kMaxWindow positions (16 MiB of buffers per device). The copies are compared
// only when every device has read them, so the devices go at the pace of the slowest; reading
// far ahead lets a device that falls behind for a moment catch up later instead of stopping
// the others at once. On a virtual disk shared by five devices, 16 times the depth read 1.5
// times as fast as twice the depth did.
constexpr int kWindowPerDepth = 16;
constexpr int kMaxWindow = 256;
constexpr std::size_t kMaxSlots = kMaxWindow;

// A completion names its read as device * kMaxSlots + slot.
std::uint64_t tag_of(std::size_t device, std::size_t slot) { return device * kMaxSlots + slot; }

// Ring set-ups, best first; a kernel refuses flags it does not know with EINVAL. Completions
// are best handled only when the scan asks for them (6.1), else without interrupting the scan
// to handle them (5.19): either spares the scan's thread work while it compares.
constexpr unsigned kRingSetups[] = {IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN,
                                    IORING_SETUP_COOP_TASKRUN, 0};

// The kernel is short of memory for new requests; give completions a moment.
constexpr std::chrono::milliseconds kSubmitRetryDelay{1};

}  // namespace

std::unique_ptr<RingReader> RingReader::create(std::vector<Device>& devices, int depth,
                                               unsigned long long end_position, BlockPlan plan,
                                               RatePacer* pacer, std::FILE* err, int& error) {
  MIRRORSCAN_ASSERT(depth > 1 && depth <= kMaxQueueDepth && !devices.empty());
  std::unique_ptr<RingReader> reader(
      new RingReader(devices, depth, end_position, std::move(plan), pacer, err));
  const auto entries = static_cast<unsigned>(devices.size() * static_cast<std::size_t>(depth));
  int rc = -EINVAL;
  for (const unsigned flags : kRingSetups) {
    rc = ::io_uring_queue_init(entries, &reader->ring_, flags);
    if (rc != -EINVAL) break;
  }
  if (rc < 0) {
    error = -rc;
    reader->ring_.ring_fd = -1;
    return nullptr;
  }
  return reader;
}

RingReader::RingReader(std::vector<Device>& devices, int depth, unsigned long long end_position,
                       BlockPlan plan, RatePacer* pacer, std::FILE* err)
    : devices_(devices),
      reads_(devices.size()),
      depth_(depth),
      window_(std::min(kWindowPerDepth * depth, kMaxWindow)),
      end_position_(static_cast<long long>(end_position)),
      plan_(std::move(plan)),
      pacer_(pacer),
      err_(err) {
  ring_.ring_fd = -1;
}

RingReader::~RingReader() {
  if (ring_.ring_fd < 0) return;
  drain();
  ::io_uring_queue_exit(&ring_);
}

bool RingReader::allocate_buffers() {
  const std::size_t per_device = static_cast<std::size_t>(window_) * bsize;
  int rc = 0;
  buffers_ = allocate_read_buffers(per_device * reads_.size(), rc);
  if (!buffers_) {
    std::fprintf(err_, "Unable to alloc memory for read buffer, error: %s\n", std::strerror(rc));
    return false;
  }
  for (std::size_t device = 0; device < reads_.size(); ++device) {
    std::vector<Slot>& slots = reads_[device].slots;
    slots.resize(static_cast<std::size_t>(window_));
    std::vector<unsigned char*>& free_buffers = reads_[device].free_buffers;
    for (std::size_t index = slots.size(); index-- > 0;) {
      free_buffers.push_back(buffers_.get() + device * per_device + index * bsize);
    }
  }
  register_buffers(per_device * reads_.size());
  return true;
}

// Buffers made known to the kernel once spare it pinning their pages for every read. Where it
// refuses (over the locked-memory limit of a user without CAP_IPC_LOCK, say), the same reads go
// the ordinary way. The descriptors are not registered: a read goes through the descriptor the
// device has at that moment, as a read of depth 1 does.
void RingReader::register_buffers(std::size_t bytes) {
  const iovec buffers{buffers_.get(), bytes};
  buffers_registered_ = ::io_uring_register_buffers(&ring_, &buffers, 1) == 0;
}

int RingReader::read(std::size_t device, long long position, long long block) {
  if (device == 0) move_window_to(position);
  MIRRORSCAN_ASSERT(position == head_);
  Slot& slot = slot_of(device, position);
  MIRRORSCAN_ASSERT(slot.state != SlotState::kIdle && slot.position == position &&
                    slot.block == block);
  // The devices whose reads complete meanwhile get their next ones.
  while (slot.state == SlotState::kInFlight) {
    wait_for_completions();
    issue_reads();
  }
  submit();  // nothing to do unless reads were issued above
  return finish_read_block(devices_[device].fd.get(), slot.buffer, block, bsize, slot.result, err_);
}

std::span<const unsigned char> RingReader::data(std::size_t device) const {
  const auto& slots = reads_[device].slots;
  return {slots[static_cast<std::size_t>(head_ % window_)].buffer, static_cast<std::size_t>(bsize)};
}

void RingReader::forget_reads() { drain(); }

void RingReader::release(DeviceReads& reads, Slot& slot) {
  MIRRORSCAN_ASSERT(slot.state != SlotState::kInFlight);
  if (slot.state == SlotState::kIdle) return;
  reads.free_buffers.push_back(slot.buffer);
  slot.buffer = nullptr;
  slot.state = SlotState::kIdle;
}

RingReader::Slot& RingReader::slot_of(std::size_t device, long long position) {
  return reads_[device].slots[static_cast<std::size_t>(position % window_)];
}

// The window holds the positions from head_ on. Moving one position on frees head_'s slots for
// the position window_ ahead; any other move (a new cycle, a re-read) starts the window afresh.
void RingReader::move_window_to(long long position) {
  if (head_ >= 0 && position == head_ + 1) {
    for (std::size_t device = 0; device < reads_.size(); ++device) {
      release(reads_[device], slot_of(device, head_));
    }
  } else {
    drain();
    for (DeviceReads& reads : reads_) reads.next_position = position;
  }
  head_ = position;
  // Reads whose completions are already posted free their devices for the next ones. With
  // completions handled only when we wait, that is what the last wait took in.
  take_ready_completions();
  issue_reads();
  // The new reads go to the kernel now, so that the devices work while the scan compares.
  submit();
}

// Gives every device its next reads, in the order of their positions, up to depth_ in flight
// and not past the window.
void RingReader::issue_reads() {
  const long long window_end = std::min(head_ + window_, end_position_);
  for (std::size_t device = 0; device < reads_.size(); ++device) {
    DeviceReads& reads = reads_[device];
    for (; reads.in_flight < depth_ && reads.next_position < window_end; ++reads.next_position) {
      issue_one(device, reads.next_position, plan_(reads.next_position));
    }
  }
}

void RingReader::issue_one(std::size_t device, long long position, long long block) {
  Slot& slot = slot_of(device, position);
  DeviceReads& reads = reads_[device];
  MIRRORSCAN_ASSERT(slot.state == SlotState::kIdle && !reads.free_buffers.empty());
  // The buffer freed last, which the cache is likeliest still to hold.
  slot.buffer = reads.free_buffers.back();
  reads.free_buffers.pop_back();
  // No clearing: a read is only used once every byte of the block has arrived, and clearing
  // 64 KiB per read costs a loaded machine more than the compare.
  if (pacer_ != nullptr) {
    const Clock::time_point now = Clock::now();
    const Clock::time_point start = pacer_->reserve(bsize, now);
    if (start > now) {
      submit();  // what is already prepared goes now, not after the wait
      std::this_thread::sleep_until(start);
    }
  }
  io_uring_sqe* sqe = ::io_uring_get_sqe(&ring_);
  // The ring has room for depth_ reads of every device and we submit before waiting.
  MIRRORSCAN_ASSERT(sqe != nullptr);
  const auto offset = static_cast<std::uint64_t>(block) * static_cast<std::uint64_t>(bsize);
  const int file = devices_[device].fd.get();
  if (buffers_registered_) {
    ::io_uring_prep_read_fixed(sqe, file, slot.buffer, bsize, offset, 0);
  } else {
    ::io_uring_prep_read(sqe, file, slot.buffer, bsize, offset);
  }
  ::io_uring_sqe_set_data64(sqe, tag_of(device, static_cast<std::size_t>(position % window_)));
  slot.state = SlotState::kInFlight;
  slot.position = position;
  slot.block = block;
  if (reads.in_flight++ == 0) reads.busy_since = Clock::now();
  ++in_flight_;
}

void RingReader::submit() {
  while (::io_uring_sq_ready(&ring_) > 0) {
    const int rc = ::io_uring_submit(&ring_);
    if (rc > 0) continue;
    // Short of memory for requests, or interrupted: let reads finish and try again.
    MIRRORSCAN_ASSERT(rc == 0 || rc == -EAGAIN || rc == -EBUSY || rc == -EINTR);
    const int queued = static_cast<int>(::io_uring_sq_ready(&ring_));
    if (in_flight_ > queued) {
      take_completions();
    } else {
      std::this_thread::sleep_for(kSubmitRetryDelay);
    }
  }
}

// Submits what is prepared and waits for at least one completion, in one system call when
// the kernel takes everything at once.
void RingReader::wait_for_completions() {
  if (::io_uring_sq_ready(&ring_) > 0 && ::io_uring_submit_and_wait(&ring_, 1) < 0) submit();
  submit();
  take_completions();
}

// Waits for a completion and takes every one that is ready.
void RingReader::take_completions() {
  io_uring_cqe* cqe = nullptr;
  int rc = 0;
  while ((rc = ::io_uring_wait_cqe(&ring_, &cqe)) == -EINTR) {
  }
  MIRRORSCAN_ASSERT(rc == 0);
  take_ready_completions();
}

// Takes the completions that are there, without waiting.
void RingReader::take_ready_completions() {
  const Clock::time_point now = Clock::now();
  io_uring_cqe* cqe = nullptr;
  unsigned head = 0;
  unsigned seen = 0;
  io_uring_for_each_cqe(&ring_, head, cqe) {
    take_completion(*cqe, now);
    ++seen;
  }
  ::io_uring_cq_advance(&ring_, seen);
}

void RingReader::take_completion(const io_uring_cqe& cqe, Clock::time_point now) {
  const std::uint64_t tag = ::io_uring_cqe_get_data64(&cqe);
  const std::size_t device = tag / kMaxSlots;
  DeviceReads& reads = reads_[device];
  Slot& slot = reads.slots[tag % kMaxSlots];
  MIRRORSCAN_ASSERT(slot.state == SlotState::kInFlight);
  slot.state = SlotState::kDone;
  slot.result = cqe.res;
  --in_flight_;
  if (--reads.in_flight == 0) {
    const auto busy = std::chrono::duration_cast<std::chrono::microseconds>(now - reads.busy_since);
    devices_[device].rusec += std::max<long long>(busy.count(), 0);
  }
}

// Waits out every read in flight and drops every result; the next read starts a new window.
void RingReader::drain() {
  while (in_flight_ > 0) wait_for_completions();
  for (DeviceReads& reads : reads_) {
    for (Slot& slot : reads.slots) release(reads, slot);
  }
  head_ = -1;
}

}  // namespace mirrorscan
