/*
 * Hands the command line, a sleeping retry pause and the standard streams to run_mirrorscan.
 */
#include <cstdio>

#include "mirrorscan.hpp"

int main(int argc, char* argv[]) {
  return mirrorscan::run_mirrorscan(argc, argv, mirrorscan::sleep_pause(mirrorscan::kRetryPause),
                                    stdout, stderr);
}
