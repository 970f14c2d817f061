#include "read_buffers.hpp"

#include <sys/mman.h>

#include <cstdlib>

#include "settings.hpp"

namespace mirrorscan {

// Reads into buffers that the scan has just compared, in 4 KiB pages, took the devices of a
// virtual disk markedly longer than reads into untouched ones; on huge pages the difference
// all but vanished (-q 16 on two loop devices: 0.71 of fio's rate in 4 KiB pages, 0.96 in
// huge pages). Elsewhere huge pages cost nothing: the buffers are pinned for the whole run.
std::unique_ptr<unsigned char[], FreeDeleter> allocate_read_buffers(std::size_t bytes, int& error) {
  const bool huge = bytes % kHugePageBytes == 0;
  void* memory = nullptr;
  error = ::posix_memalign(&memory, huge ? kHugePageBytes : kBufferAlignment, bytes);
  if (error != 0) return nullptr;
  // Refused where the kernel has no transparent huge pages; the area is then what it was.
  if (huge) static_cast<void>(::madvise(memory, bytes, MADV_HUGEPAGE));
  return std::unique_ptr<unsigned char[], FreeDeleter>(static_cast<unsigned char*>(memory));
}

}  // namespace mirrorscan
