// Reading the key file: what it must look like, who may own and read it, and
// that no error ever shows a key.
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "auth.hpp"
#include "open_fds.hpp"
#include "temp_dir.hpp"

namespace {

const std::string kHex1 = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
const std::string kHex2 = "F0E1D2C3B4A5968778695A4B3C2D1E0FF0E1D2C3B4A5968778695A4B3C2D1E0F";

class AuthKeyfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(sodium_init(), 0);
    if (geteuid() != 0) GTEST_SKIP() << "key files must be owned by root: run as root";
  }

  // Writes the key file with `mode` and owner `uid`; its path.
  std::string key_file(const std::string& content, mode_t mode = 0600, uid_t uid = 0) {
    const std::string path = dir_ / "pelld.keys";
    write_file(path, content);
    EXPECT_EQ(chmod(path.c_str(), mode), 0);
    EXPECT_EQ(chown(path.c_str(), uid, 0), 0);
    return path;
  }

  // The error of loading `path`, or "" when it loads.
  std::string error_of(const std::string& path) {
    AuthKeyring ring;
    std::string error;
    int rc = auth_keyfile_load(path, &ring, error);
    EXPECT_EQ(rc == 0, error.empty()) << error;
    EXPECT_EQ(rc == 0, !ring.empty());
    // Nothing of any key reaches an error line.
    EXPECT_EQ(error.find(kHex1.substr(0, 8)), std::string::npos) << error;
    EXPECT_EQ(error.find(kHex2.substr(0, 8)), std::string::npos) << error;
    return error;
  }

  TempDir dir_;
};

TEST_F(AuthKeyfileTest, KeysInFileOrderFirstSigns) {
  const std::string path = key_file("# cluster keys\n\n2\t" + kHex2 + "  \n4294967295 " + kHex1 +
                                    "\n1 " + kHex1);  // no final newline
  AuthKeyring ring;
  std::string error;
  ASSERT_EQ(auth_keyfile_load(path, &ring, error), 0) << error;
  EXPECT_EQ(ring.size(), 3u);
  EXPECT_EQ(ring.signer().id, 2u);
  EXPECT_EQ(ring.signer().key[0], 0xF0);
  EXPECT_EQ(ring.signer().key[31], 0x0F);
  ASSERT_NE(ring.find(1), nullptr);
  for (size_t i = 0; i < kAuthKeyLen; i++) EXPECT_EQ(ring.find(1)->key[i], i);
  EXPECT_NE(ring.find(4294967295u), nullptr);
  EXPECT_EQ(ring.find(3), nullptr);
}

TEST_F(AuthKeyfileTest, MalformedLinesNameFileAndLine) {
  struct Case {
    const char* name;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"63 hex digits", "1 " + kHex1.substr(1)},
      {"65 hex digits", "1 " + kHex1 + "0"},
      {"a digit that is not hex", "1 " + kHex1.substr(0, 63) + "g"},
      {"no key id", kHex1},
      {"key id with a letter", "1a " + kHex1},
      {"key id past 32 bits", "4294967296 " + kHex1},
      {"a blank before the id", " 1 " + kHex1},
      {"no blank after the id", "1" + kHex1},
      {"a word after the key", "1 " + kHex1 + " old"},
      {"a carriage return at the end", "1 " + kHex1 + "\r"},
      {"an id alone", "7"},
  };
  for (const Case& c : cases) {
    const std::string path = key_file("# keys\n2 " + kHex2 + "\n" + c.line + "\n");
    EXPECT_EQ(error_of(path), "Malformed key file " + path + " line 3") << c.name;
  }
}

TEST_F(AuthKeyfileTest, FilesThatHoldNoUsableKeys) {
  std::string path = key_file("1 " + kHex1 + "\n1 " + kHex2 + "\n");
  EXPECT_EQ(error_of(path), "Duplicate key id 1 in key file " + path + " line 2");
  path = key_file("");
  EXPECT_EQ(error_of(path), "No key in key file " + path);
  path = key_file("# no key yet\n\n");
  EXPECT_EQ(error_of(path), "No key in key file " + path);
  path = dir_ / "missing.keys";
  EXPECT_EQ(error_of(path), "open(" + path + "): No such file or directory");
  EXPECT_EQ(error_of(dir_.path()), "Key file " + dir_.path() + " is not a regular file");
  path = dir_ / "fifo";
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  EXPECT_EQ(error_of(path), "Key file " + path + " is not a regular file");
}

TEST_F(AuthKeyfileTest, OwnerAndPermissionsAsSshDemands) {
  struct Case {
    mode_t mode;
    uid_t uid;
    std::string error;  // with {} for the path; "" when accepted
  };
  const std::vector<Case> cases = {
      {0600, 0, ""},
      {0400, 0, ""},
      {0700, 0, ""},
      {0640, 0, "Key file {} is accessible by group or others (mode 0640)"},
      {0620, 0, "Key file {} is accessible by group or others (mode 0620)"},
      {0604, 0, "Key file {} is accessible by group or others (mode 0604)"},
      {0601, 0, "Key file {} is accessible by group or others (mode 0601)"},
      {0600, 1, "Key file {} is not owned by root"},
  };
  for (const Case& c : cases) {
    const std::string path = key_file("1 " + kHex1 + "\n", c.mode, c.uid);
    std::string expected = c.error;
    if (size_t at = expected.find("{}"); at != std::string::npos) expected.replace(at, 2, path);
    EXPECT_EQ(error_of(path), expected) << std::oct << c.mode << " uid " << std::dec << c.uid;
  }
}

// The file is closed whether its keys load or not: refused for its mode, for
// its content, or for not being a regular file.
TEST_F(AuthKeyfileTest, EveryLoadClosesTheKeyFile) {
  const std::string fifo = dir_ / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const size_t before = open_fd_count();
  const std::vector<std::function<std::string()>> files = {
      [&] { return key_file("1 " + kHex1 + "\n"); },
      [&] { return key_file("1 " + kHex1 + "\n", 0640); },
      [&] { return key_file("1 " + kHex1 + "\n1 " + kHex2 + "\n"); },
      [&] { return fifo; },
      [&] { return dir_.path(); },
  };
  for (size_t i = 0; i < files.size(); i++) {
    const std::string path = files[i]();
    const bool loads = i == 0;
    EXPECT_EQ(error_of(path).empty(), loads) << "case " << i;
    EXPECT_EQ(open_fd_count(), before) << "case " << i;
  }
}

}  // namespace

namespace {

// AddressSanitizer turns mlock into a no-op: its builds cannot see the lock.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kMlockWorks = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kMlockWorks = false;
#else
constexpr bool kMlockWorks = true;
#endif
#else
constexpr bool kMlockWorks = true;
#endif

// The flags (VmFlags of /proc/self/smaps) of the mapping that holds `at`.
std::string mapping_flags(const void* at) {
  const auto addr = reinterpret_cast<uintptr_t>(at);
  std::ifstream smaps("/proc/self/smaps");
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    unsigned long long from = 0, to = 0;
    if (sscanf(line.c_str(), "%llx-%llx ", &from, &to) == 2 && line.find(' ') > line.find('-')) {
      inside = addr >= from && addr < to;
      continue;
    }
    if (inside && line.rfind("VmFlags:", 0) == 0) return line;
  }
  return "";
}

// A core dump or a page swapped out must not hold a key: the keys, however
// many, live in memory that is locked ("lo") and left out of dumps ("dd"),
// and a moved ring leaves nothing behind.
TEST_F(AuthKeyfileTest, KeysLiveInLockedMemoryLeftOutOfCoreDumps) {
  std::string text;
  for (int id = 1; id <= 20; id++) text += std::to_string(id) + " " + kHex1 + "\n";
  AuthKeyring loaded;
  std::string error;
  ASSERT_EQ(auth_keyfile_load(key_file(text), &loaded, error), 0) << error;
  AuthKeyring ring = std::move(loaded);
  EXPECT_TRUE(loaded.empty());
  ASSERT_EQ(ring.size(), 20u);
  for (uint32_t id : {1u, 20u}) {
    const std::string flags = mapping_flags(ring.find(id)->key.data());
    EXPECT_NE(flags.find(" dd"), std::string::npos) << id << ": " << flags;
    if (kMlockWorks) {
      EXPECT_NE(flags.find(" lo"), std::string::npos) << id << ": " << flags;
    }
  }
}

}  // namespace
