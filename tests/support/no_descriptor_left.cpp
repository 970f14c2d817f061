#include "no_descriptor_left.hpp"

#include <gtest/gtest.h>

#include "open_fds.hpp"

NoDescriptorLeft::NoDescriptorLeft() : at_start_(open_fd_count()) {}

NoDescriptorLeft::~NoDescriptorLeft() {
  EXPECT_EQ(open_fd_count(), at_start_) << "descriptors left open by the test's operations";
}
