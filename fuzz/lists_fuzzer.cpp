// The text of the local nodes file and of the unicast hosts file: the same
// bytes loaded as each, over lists that hold an entry already (a malformed
// file must leave it in place), then logged.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "config.hpp"
#include "controller/controller_internal.hpp"
#include "fuzz_support.hpp"
#include "open_fds.hpp"

namespace {

[[noreturn]] void finding(const char* what) {
  fprintf(stderr, "==fuzz== %s\n", what);
  abort();
}

bool write_list(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = fopen(path.c_str(), "we");
  if (f == nullptr) return false;
  bool ok = fwrite(data, 1, size, f) == size;
  return fclose(f) == 0 && ok;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz::private_tmp(*argc, *argv);
  fuzz::quiet_log();
  cfg_local_nodes = cfg_unicast_hosts = fuzz::scratch() + "/list";
  cfg_bind_port = 8000;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!write_list(cfg_local_nodes, data, size)) finding("cannot write the list file");
  const size_t fds = open_fd_count();
  local_nodes.assign(1, Node{});
  local_nodes[0].nodeid = 99;
  unicast_hosts.assign(1, Host{});
  load_local_nodes();
  dump_local_nodes();
  load_unicast_hosts();
  dump_unicast_hosts();
  // Either the old list stays whole or every node read is valid.
  if (local_nodes.empty() && size > 0 && data[0] != '#' && data[0] != '\n')
    finding("a list that names something was taken as empty");
  for (const Node& n : local_nodes)
    if (n.nodeid == 0) finding("node id 0 in the local nodes list");
  fuzz::check_clean(fds, {"list"});
  return 0;
}
