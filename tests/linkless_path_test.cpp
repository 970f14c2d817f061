// Files written and read by root in directories that others may own: a link
// anywhere on the path is never followed, and a reader never waits on what
// it finds there.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>

#include "exposition.hpp"
#include "linkless_path.hpp"
#include "open_fds.hpp"
#include "other_user.hpp"
#include "store_tree.hpp"
#include "temp_dir.hpp"

namespace {

class LinklessPath : public ::testing::Test {
 protected:
  LinklessPath() {
    EXPECT_EQ(mkdir((dir_ / "textfile").c_str(), 0755), 0);
    EXPECT_EQ(mkdir((dir_ / "root-only").c_str(), 0700), 0);
    write_file(dir_ / "root-only/pelld.prom", "root's own\n");
  }
  TempDir dir_;
};

// The owner of a directory on the path replaces a directory with a link to
// one only root may write: nothing is written through it, and a link at the
// file's own name is replaced, not followed.
TEST_F(LinklessPath, WritesNothingThroughALink) {
  const std::string root_only = dir_ / "root-only";
  ASSERT_EQ(mkdir((dir_ / "middle").c_str(), 0755), 0);
  ASSERT_EQ(symlink(dir_.path().c_str(), (dir_ / "middle/up").c_str()), 0);
  ASSERT_EQ(symlink(root_only.c_str(), (dir_ / "swapped").c_str()), 0);
  const std::map<std::string, std::string> before = tree_map(root_only);
  struct Case {
    const char* what;
    std::string path;
  } cases[] = {
      {"the file's own directory a link", dir_ / "swapped/pelld.prom"},
      {"a directory further up a link", dir_ / "middle/up/root-only/pelld.prom"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(write_textfile(c.path, "redirected\n", false, error)) << c.what;
    EXPECT_EQ(error.rfind("cannot create a temporary file next to " + c.path + ": ", 0), 0u)
        << error;
    EXPECT_EQ(tree_map(root_only), before) << c.what;
  }
  const std::string file = dir_ / "textfile/pelld.prom";
  ASSERT_EQ(symlink((root_only + "/pelld.prom").c_str(), file.c_str()), 0);
  std::string error;
  ASSERT_TRUE(write_textfile(file, "new\n", false, error)) << error;
  EXPECT_EQ(tree_map(dir_ / "textfile"), (std::map<std::string, std::string>{{"pelld.prom", "new\n"}}));
  EXPECT_EQ(tree_map(root_only), before);
}

// As on Debian, where the collector's directory belongs to `prometheus`: a
// directory of another user, reached without links, is written as before.
TEST_F(LinklessPath, WritesIntoADirectoryAnotherUserOwns) {
  if (std::string why = other_user_unavailable(); !why.empty()) GTEST_SKIP() << why;
  ASSERT_TRUE(give_to_other_user(dir_ / "textfile"));
  const std::string file = dir_ / "textfile/pell.prom";
  for (bool sync : {false, true}) {
    std::string error;
    ASSERT_TRUE(write_textfile(file, "x 1\n", sync, error)) << error;
    EXPECT_EQ(tree_map(dir_ / "textfile"), (std::map<std::string, std::string>{{"pell.prom", "x 1\n"}}));
  }
  // A relative path as well.
  ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  std::string error;
  EXPECT_TRUE(write_textfile("textfile/pell.prom", "x 2\n", false, error)) << error;
  EXPECT_EQ(read_file(file), "x 2\n");
}

// Only a regular file, reached without links and no bigger than the cap, is
// read; a FIFO in its place is refused at once, not waited on.
TEST_F(LinklessPath, ReadsOnlyARegularFileWithinTheCap) {
  const std::string textfile = dir_ / "textfile";
  write_file(textfile + "/small", "1234\n");
  ASSERT_EQ(mkfifo((textfile + "/fifo").c_str(), 0644), 0);
  ASSERT_EQ(symlink((textfile + "/small").c_str(), (textfile + "/link").c_str()), 0);
  ASSERT_EQ(symlink(textfile.c_str(), (dir_ / "dirlink").c_str()), 0);
  struct Case {
    std::string path;
    size_t cap;
    std::string error;  // empty: read
  } cases[] = {
      {textfile + "/small", 5, ""},
      {textfile + "/small", 4, textfile + "/small is larger than 4 bytes"},
      {textfile + "/fifo", 100, textfile + "/fifo is not a regular file"},
      {textfile, 100, textfile + " is not a regular file"},
      {textfile + "/link", 100, "cannot read " + textfile + "/link: Too many levels of symbolic links"},
      {dir_ / "dirlink/small", 100, "cannot read " + (dir_ / "dirlink/small") + ": Not a directory"},
      {textfile + "/missing", 100, "cannot read " + textfile + "/missing: No such file or directory"},
  };
  for (const Case& c : cases) {
    std::string content, error;
    EXPECT_EQ(read_file_without_links(c.path, c.cap, content, error), c.error.empty()) << c.path;
    EXPECT_EQ(error, c.error) << c.path;
    EXPECT_EQ(content, c.error.empty() ? "1234\n" : "") << c.path;
  }
}

// Whatever becomes of a read or a write, every directory opened on the way
// and the file itself are closed: a link met halfway, a refused file, a
// rename that fails after the temporary file was written.
TEST_F(LinklessPath, EveryPathClosesWhatItOpened) {
  const std::string textfile = dir_ / "textfile";
  write_file(textfile + "/small", "1234\n");
  ASSERT_EQ(mkfifo((textfile + "/fifo").c_str(), 0644), 0);
  ASSERT_EQ(symlink(textfile.c_str(), (dir_ / "dirlink").c_str()), 0);
  ASSERT_EQ(mkdir((textfile + "/taken").c_str(), 0755), 0);
  write_file(textfile + "/taken/inside", "");
  const size_t before = open_fd_count();
  struct Read {
    std::string path;
    size_t cap;
    bool read;
  } reads[] = {
      {textfile + "/small", 5, true},
      {textfile + "/small", 4, false},
      {textfile + "/fifo", 100, false},
      {dir_ / "dirlink/small", 100, false},
      {textfile + "/missing/small", 100, false},
  };
  for (const Read& r : reads) {
    std::string content, error;
    EXPECT_EQ(read_file_without_links(r.path, r.cap, content, error), r.read) << r.path;
    EXPECT_EQ(open_fd_count(), before) << r.path;
  }
  struct Write {
    std::string path;
    bool written;
  } writes[] = {
      {textfile + "/new.prom", true},
      {dir_ / "dirlink/new.prom", false},
      {textfile + "/taken", false},  // a directory at the name: the rename fails
  };
  for (const Write& w : writes) {
    std::string error;
    EXPECT_EQ(write_textfile(w.path, "x 1\n", false, error), w.written) << w.path << ": " << error;
    EXPECT_EQ(open_fd_count(), before) << w.path;
  }
  EXPECT_EQ(tree_map(textfile + "/taken"), (std::map<std::string, std::string>{{"inside", ""}}));
  EXPECT_EQ(read_file(textfile + "/new.prom"), "x 1\n");
}

}  // namespace
