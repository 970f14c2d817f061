/*
 * Checks that the configured fence program draws one warning with the reason when it cannot be
 * run, and no line when it can.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <syslog.h>

#include <filesystem>
#include <string>
#include <vector>

#include "config.hpp"
#include "log_capture.hpp"
#include "object.hpp"
#include "temp_dir.hpp"

namespace {

TEST(FenceProgramCheck, WarnsAboutAProgramThatCouldNotBeRun) {
  TempDir tmp;
  const std::string executable = tmp / "quorumgate";
  write_script(executable, "exit 0");
  const std::string plain = tmp / "plain";
  write_script(plain, "exit 0", 0644);
  const std::string directory = tmp / "dir";
  std::filesystem::create_directory(directory);
  // Execute bits are set on the directory, so permissions alone would let it pass; it has to be
  // refused for not being a regular file.
  ASSERT_EQ(chmod(directory.c_str(), 0755), 0);

  struct Case {
    std::string program;
    std::string reason;  // empty: no line
  };
  const Case cases[] = {
      {executable, ""},
      {tmp / "missing", "No such file or directory"},
      {plain, "Permission denied"},
      {directory, "Not a regular file"},
  };
  // The setting is global, so it is put back after the loop for later tests.
  const std::string saved = cfg_fence_check;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    cfg_fence_check = c.program;
    // A fresh capture per case keeps an earlier warning out of the exact comparison.
    LogCapture log;
    fence_program_check();
    EXPECT_EQ(fence_program_unusable(c.program.c_str()), c.reason);
    if (c.reason.empty()) {
      EXPECT_TRUE(log.lines().empty()) << log.dump();
    } else {
      EXPECT_EQ(log.lines(),
                std::vector<std::string>{"warn: fence_program_check(): Fence check "
                                         "program " +
                                         c.program + " is not executable: " + c.reason});
    }
  }
  cfg_fence_check = saved;
}

}  // namespace
