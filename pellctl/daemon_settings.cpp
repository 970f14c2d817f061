#include "daemon_settings.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "config.hpp"

namespace pellctl {

bool load_settings(const ConfigChoice& choice, std::string& error) {
  config_module_setup();
  const std::string path = choice.file.value_or(opt_config);
  FILE* in = fopen(path.c_str(), "re");
  if (in == nullptr) {
    int err = errno;
    if (!(err == ENOENT && !choice.file && choice.work)) {
      char line[1024];
      snprintf(line, sizeof(line), "error: %s(): fopen(%s): %s\n", "config_load", path.c_str(),
               strerror(err));
      error = line;
      return false;
    }
  } else {
    int rc = config_load_stream(in, error);
    fclose(in);
    if (rc < 0) return false;
  }
  if (choice.work) cfg_work_directory = *choice.work;
  return true;
}

void unload_settings() { config_module_teardown(); }

}  // namespace pellctl
