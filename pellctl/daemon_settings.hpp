#pragma once

// The daemon's configuration, read through the daemon's own module so that
// keys, defaults and errors are the same.

#include <optional>
#include <string>

namespace pellctl {

struct ConfigChoice {
  std::optional<std::string> file;  // -C; the daemon's default otherwise
  std::optional<std::string> work;  // -w: overrides work_directory
};

// Puts the defaults in force and applies the file. A missing default file is
// fine when -w is given. On failure: false, with the line the daemon would
// print (ending in a newline) in `error`. The settings are then in cfg_*.
bool load_settings(const ConfigChoice& choice, std::string& error);
// Releases what load_settings set up.
void unload_settings();

}  // namespace pellctl
