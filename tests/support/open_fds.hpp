#pragma once

#include <cstddef>

// The number of descriptors the process holds open, to show that an
// operation closed every descriptor it made.
size_t open_fd_count();

// Held first in a fixture (so that it goes last): at the end of the test the
// process holds no more descriptors than when the test began.
class NoDescriptorLeft {
 public:
  NoDescriptorLeft() : at_start_(open_fd_count()) {}
  ~NoDescriptorLeft();
  NoDescriptorLeft(const NoDescriptorLeft&) = delete;
  NoDescriptorLeft& operator=(const NoDescriptorLeft&) = delete;

 private:
  size_t at_start_;
};
