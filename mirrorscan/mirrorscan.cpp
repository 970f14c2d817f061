/*
 * Runs the steps in the order they depend on: settings are parsed, then checked, before a device
 * is opened, and the first step to return a status ends the run with it.
 */
#include "mirrorscan.hpp"

#include "devices.hpp"
#include "options.hpp"
#include "startup_checks.hpp"

namespace mirrorscan {

int run_mirrorscan(int argc, char* argv[], const Pause& pause, std::FILE* out, std::FILE* err) {
  Settings settings;
  if (auto stop = parse_command_line(argc, argv, settings, out, err)) return *stop;
  if (auto stop = check_settings(settings, out, err)) return *stop;
  std::vector<Device> devices;
  if (auto stop = open_devices(settings.paths, devices, out, err)) return *stop;
  return Scan(settings, devices, pause, argv[0], out, err).run();
}

}  // namespace mirrorscan
