#pragma once

#include <cstddef>

// Held first in a fixture (so that it goes last): at the end of the test the
// process holds no more descriptors than when the test began.
class NoDescriptorLeft {
 public:
  NoDescriptorLeft();
  ~NoDescriptorLeft();
  NoDescriptorLeft(const NoDescriptorLeft&) = delete;
  NoDescriptorLeft& operator=(const NoDescriptorLeft&) = delete;

 private:
  size_t at_start_;
};
