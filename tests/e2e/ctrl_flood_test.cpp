// A flood of datagrams that the loop drops (an unlisted source, a bad tag,
// broken framing) must not keep a control command waiting: the control port
// has its turn on every pass, whatever the datagram of that pass came to.
#include "ctrl_flood.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace {

using ctrl_flood::Flood;
using ctrl_flood::FloodedDaemon;
using ctrl_flood::Kind;

const uint32_t kM = static_cast<uint32_t>(getpid()) * 100u + 1u;

// Long enough that a command that waits for the flood to end is told apart.
constexpr std::chrono::seconds kFloodLimit(20);

class CtrlFlood : public ::testing::TestWithParam<Kind> {
 protected:
  CtrlFlood() : host_(kM, GetParam().auth_mode) {}

  void SetUp() override {
    std::string why;
    ASSERT_TRUE(host_.start(&why)) << why;
  }

  void TearDown() override {
    if (!HasFatalFailure()) {
      EXPECT_EQ(host_.daemon().stop(), 0) << host_.daemon().log();
    }
  }

  FloodedDaemon host_;
};

TEST_P(CtrlFlood, ControlCommandIsServedWhileTheFloodGoesOn) {
  const Kind& kind = GetParam();
  Flood flood(kind, host_.daemon().port(), kFloodLimit);
  // Let the flood fill the socket before the command comes.
  while (flood.sent() < 20000 && !flood.ran_out()) host_.daemon().log();
  bool arrived = host_.ds_ping(30000);
  bool flood_was_on = !flood.ran_out();
  flood.stop();
  EXPECT_TRUE(arrived) << kind.name;
  EXPECT_TRUE(flood_was_on) << kind.name << ": the command waited for the flood to end";
}

INSTANTIATE_TEST_SUITE_P(Kinds, CtrlFlood, ::testing::ValuesIn(ctrl_flood::kinds(kM + 1)),
                         [](const ::testing::TestParamInfo<Kind>& info) {
                           std::string n = info.param.name;
                           for (char& ch : n)
                             if (ch == ' ') ch = '_';
                           return n;
                         });

}  // namespace
