// mirrorscan's command line: the input, split at zero bytes, is the argument
// vector after the program name. The run happens in a scratch directory that
// holds small replicas a, b and c (c differs in one block), d (one block)
// and e (empty); a '/' in an argument becomes '_' and "." or ".." becomes
// "_", so that only those files can be opened. Runs that would read more than
// a few blocks stop after the start-up checks.

#include <getopt.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "mirrorscan.hpp"
#include "open_fds.hpp"
#include "options.hpp"
#include "startup_checks.hpp"
#include "testing/scratch_dir.hpp"

namespace {

constexpr size_t kMaxArgs = 16;
constexpr size_t kMaxArgLen = 128;
constexpr long long kReplicaBlocks = 16;  // 1 MiB: one mbrange unit

[[noreturn]] void finding(const std::string& what) {
  fprintf(stderr, "==fuzz== %s\n", what.c_str());
  abort();
}

std::vector<std::string> arguments(const uint8_t* data, size_t size) {
  std::vector<std::string> args{"mirrorscan"};
  std::string arg;
  for (size_t i = 0; i <= size && args.size() <= kMaxArgs; i++) {
    if (i == size || data[i] == '\0') {
      if (arg == "." || arg == "..") arg = "_";
      args.push_back(arg);
      arg.clear();
    } else if (arg.size() < kMaxArgLen) {
      arg += data[i] == '/' ? '_' : static_cast<char>(data[i]);
    }
  }
  return args;
}

std::vector<char*> argv_of(std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return argv;
}

// Small enough to run whole: at most a few cycles over the replicas' blocks.
bool cheap(std::vector<std::string> args) {
  std::vector<char*> argv = argv_of(args);
  mirrorscan::Settings s;
  char* text = nullptr;
  size_t len = 0;
  FILE* sink = open_memstream(&text, &len);
  auto stop =
      mirrorscan::parse_command_line(static_cast<int>(args.size()), argv.data(), s, sink, sink);
  fclose(sink);
  free(text);
  return !stop && s.cycles <= 2 && s.mbrange >= 0 && s.mbrange <= 2;
}

mirrorscan::testing::ScratchDir* replicas = nullptr;

void remove_replicas() { delete replicas; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  using namespace mirrorscan::testing;
  opterr = 0;  // getopt would print every unknown option on stderr
  replicas = new ScratchDir();
  atexit(remove_replicas);
  if (replicas->path().empty()) finding("no file system for direct I/O");
  for (const char* name : {"a", "b", "c"}) write_replica(replicas->file(name), kReplicaBlocks);
  write_bytes(replicas->file("c"), 9, 100, "x");
  write_replica(replicas->file("d"), 1);
  write_replica(replicas->file("e"), 0);
  if (chdir(replicas->path().c_str()) != 0) finding("chdir " + replicas->path());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args = arguments(data, size);
  const bool whole = cheap(args);
  const size_t fds = open_fd_count();
  char* out_text = nullptr;
  char* err_text = nullptr;
  size_t out_len = 0, err_len = 0;
  FILE* out = open_memstream(&out_text, &out_len);
  FILE* err = open_memstream(&err_text, &err_len);
  std::vector<char*> argv = argv_of(args);
  const int argc = static_cast<int>(args.size());
  int status;
  if (whole) {
    status = mirrorscan::run_mirrorscan(
        argc, argv.data(), [] {}, out, err);
  } else {
    mirrorscan::Settings s;
    auto stop = mirrorscan::parse_command_line(argc, argv.data(), s, out, err);
    if (!stop) stop = mirrorscan::check_settings(s, out, err);
    status = stop.value_or(0);
  }
  fclose(out);
  fclose(err);
  free(out_text);
  free(err_text);
  if (status < 0 || status > 255) finding("exit status " + std::to_string(status));
  if (open_fd_count() != fds) finding("descriptor left open");
  return 0;
}
