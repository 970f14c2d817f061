// Configuration file text: every line read and applied from the defaults,
// the settings logged, and the multicast setting split into groups.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "config.hpp"
#include "controller/controller_internal.hpp"
#include "fuzz_support.hpp"
#include "open_fds.hpp"
#include "owned_fd.hpp"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz::private_tmp(*argc, *argv);
  fuzz::quiet_log();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const size_t fds = open_fd_count();
  std::string text(reinterpret_cast<const char*>(data), size);
  OwnedFile in(fmemopen(text.data(), text.size(), "r"));
  if (in == nullptr) return 0;  // an empty input has no stream
  config_module_setup();
  std::string error;
  if (config_load_stream(in.get(), error) == 0) {
    config_dump();
    (void)parse_mcast_groups();
    multicast_groups.clear();
  }
  in.reset();
  config_module_teardown();
  fuzz::check_clean(fds, {});
  return 0;
}
