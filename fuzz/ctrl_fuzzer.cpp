// The bytes of one read from a control connection, handled as the loop
// handles them, with two local nodes in a scratch store. {N1}, {N2}, {D1},
// {V1}, {V2} and {S1} in the input stand for this process's names, so that the
// commands can name the local nodes and their vdisks. Nothing is sent: the
// unicast hosts list is empty.

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "config.hpp"
#include "controller/controller_internal.hpp"
#include "fuzz_support.hpp"
#include "open_fds.hpp"
#include "owned_fd.hpp"

namespace {
OwnedFd udp_so;
}

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz::private_tmp(*argc, *argv);
  fuzz::quiet_log();
  cfg_work_directory = fuzz::scratch() + "/work";
  cfg_unicast_mode = 1;
  cfg_node_lock_timeout_ms = cfg_datastore_lock_timeout_ms = cfg_vdisk_lock_timeout_ms = 10;
  fuzz::seed_local_store(cfg_work_directory);
  fuzz::use_local_nodes();
  udp_so = OwnedFd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0), OwnedFd::Close::kQuiet);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::vector<unsigned char> msg(kMsgBufSize);
  std::string text = fuzz::fill_names(std::string(reinterpret_cast<const char*>(data), size));
  CtrlConn conn;
  // One read takes at most the buffer less its terminator.
  const size_t n = std::min(text.size(), sizeof(conn.buf) - 1);
  memcpy(conn.buf, text.data(), n);
  conn.buf[n] = '\0';
  snprintf(conn.addr, sizeof(conn.addr), "127.0.0.1");
  conn.port = 40000;
  const size_t fds = open_fd_count();
  (void)handle_ctrl_cmd(&conn, msg.data(), msg.size(), udp_so.get());
  fuzz::check_clean(fds, {"work"});
  return 0;
}
