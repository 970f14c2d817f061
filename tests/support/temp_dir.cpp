/*
 * Gives tests a scratch directory that lives as long as its TempDir, with helpers to fill and
 * inspect it. The writers throw when a file cannot be opened, while read_file and read_link return
 * a marker text naming the path.
 */
#include "temp_dir.hpp"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace {
int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
  remove(path);
  return 0;
}
}  // namespace

TempDir::TempDir(const std::string& base) {
  std::string templ = base + "/pelld-test-XXXXXX";
  if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp " + templ);
  path_ = templ;
}

// FTW_DEPTH visits a directory after its contents, since remove fails on one that is not empty;
// FTW_PHYS removes a link itself and does not walk into its target.
TempDir::~TempDir() { nftw(path_.c_str(), remove_entry, 64, FTW_DEPTH | FTW_PHYS | FTW_MOUNT); }

void write_file(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path);
  out << content;
}

void write_script(const std::string& path, const std::string& body, mode_t mode) {
  write_file(path, "#!/bin/sh\n" + body + "\n");
  if (chmod(path.c_str(), mode) != 0) throw std::runtime_error("cannot chmod " + path);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "<missing " + path + ">";
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool path_exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

std::string read_link(const std::string& path) {
  char buf[4096];
  // readlink adds no terminator, so the length comes from n.
  ssize_t n = readlink(path.c_str(), buf, sizeof(buf));
  if (n < 0) return "<no link " + path + ">";
  return std::string(buf, static_cast<size_t>(n));
}
