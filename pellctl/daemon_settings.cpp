/*
 * Has the config module set up its settings and read the configuration file into them, then
 * applies the work directory override.
 */
#include "daemon_settings.hpp"

#include <cerrno>
#include <cstdio>

#include "config.hpp"
#include "owned_fd.hpp"

namespace pellctl {

bool load_settings(const ConfigChoice& choice, std::string& error) {
  config_module_setup();
  const std::string path = choice.file.value_or(opt_config);
  OwnedFile in(fopen(path.c_str(), "re"));
  if (in == nullptr) {
    int err = errno;
    if (!(err == ENOENT && !choice.file && choice.work)) {
      error = config_open_error(path, err);
      return false;
    }
  } else {
    int rc = config_load_stream(in.get(), error);
    in.reset();
    if (rc < 0) return false;
  }
  // Set after the file is read, or a work_directory in the file would win over -w.
  if (choice.work) cfg_work_directory = *choice.work;
  return true;
}

void unload_settings() { config_module_teardown(); }

}  // namespace pellctl
