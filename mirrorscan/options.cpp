#include "options.hpp"

#include <getopt.h>

#include <cstring>

namespace mirrorscan {
namespace {

constexpr char kShortOptions[] = "c:m:s:o:vq:";

// Options without a short form; outside the range of option characters.
constexpr int kOptionProgress = 0x100;
constexpr int kOptionLimitRate = 0x101;

// The later names start with letters no earlier name starts with, so every abbreviation that
// worked before still names the same option.
const option kLongOptions[] = {
    {"cycles", required_argument, nullptr, 'c'},
    {"mbrange", required_argument, nullptr, 'm'},
    {"startaddr", required_argument, nullptr, 's'},
    {"readorder", required_argument, nullptr, 'o'},
    {"verbose", no_argument, nullptr, 'v'},
    {"queue-depth", required_argument, nullptr, 'q'},
    {"progress", no_argument, nullptr, kOptionProgress},
    {"limit-rate", required_argument, nullptr, kOptionLimitRate},
    {nullptr, 0, nullptr, 0},
};

// sscanf semantics on purpose: leading blanks are skipped and trailing text is ignored.
bool scan_int(const char* text, int& value) { return std::sscanf(text, "%d", &value) == 1; }

bool scan_long_long(const char* text, long long& value) {
  return std::sscanf(text, "%lld", &value) == 1;
}

bool apply_read_order(const char* text, Settings& settings) {
  int order = 0;
  if (!scan_int(text, order)) return false;
  // An order we do not know keeps the one set before.
  if (order >= kReadOrderSequential && order <= kReadOrderRandomChunks) {
    settings.read_order = order;
  }
  return true;
}

bool scan_limit_rate(const char* text, Settings& settings) {
  long long rate = 0;
  if (!scan_long_long(text, rate)) return false;
  settings.limit_rate = rate;
  return true;
}

// Applies one recognised option; false when its value holds no number.
bool apply_option(int option_char, const char* value, Settings& settings) {
  switch (option_char) {
    case 'c':
      return scan_int(value, settings.cycles);
    case 'm':
      return scan_long_long(value, settings.mbrange);
    case 's':
      return scan_long_long(value, settings.staddr);
    case 'o':
      return apply_read_order(value, settings);
    case 'q':
      return scan_int(value, settings.queue_depth);
    case kOptionLimitRate:
      return scan_limit_rate(value, settings);
    case kOptionProgress:
      settings.progress = true;
      return true;
    default:  // 'v' is accepted for compatibility and changes nothing
      return true;
  }
}

bool is_known_option(int option_char) {
  switch (option_char) {
    case 'c':
    case 'm':
    case 's':
    case 'o':
    case 'v':
    case 'q':
    case kOptionProgress:
    case kOptionLimitRate:
      return true;
    default:  // '?' from getopt for an unknown option or a missing value
      return false;
  }
}

std::optional<int> collect_paths(int count, char* paths[], Settings& settings, std::FILE* err) {
  for (int i = 0; i < count; ++i) {
    if (settings.paths.size() == kMaxPathsCollected) {
      std::fprintf(err, "Error: Too many test devices (max: %d!\n",
                   static_cast<int>(kMaxPathsCollected));
      return kFailureStatus;
    }
    if (std::strlen(paths[i]) > kMaxPathLength) {
      std::fprintf(err, "Error: Device path too long (max: %d): %s\n",
                   static_cast<int>(kMaxPathLength), paths[i]);
      return kFailureStatus;
    }
    settings.paths.emplace_back(paths[i]);
  }
  return std::nullopt;
}

}  // namespace

void usage(std::FILE* out, const char* prog) {
  std::fputs("mirrorscan v.0.1\n", out);
  std::fprintf(
      out, "Usage: %s <options> <device 1 path> ... <device N path> (2 - 7 device paths)\n", prog);
  std::fputs("Options: [-c | --cycles <cycle no (default: 1)>]\n", out);
  std::fputs("         [-m | --mbrange <data size (MBytes, default: 1024)>]\n", out);
  std::fputs("         [-s | --startaddr <start block addr (default: 0)>]\n", out);
  std::fputs(
      "         [-o | --readorder <order: "
      "1=sequential(default),2=reverse_sequential,3:random_chunks>]\n",
      out);
  std::fputs("         [-v | --verbose]\n", out);
  std::fprintf(out, "Example: %s -s 1 -m 100 /dev/nbd1 /dev/nbd2\n", prog);
  std::fputs("NOTE: This tool only READS data, does not write/modify any data on the devices!\n",
             out);
}

const char* read_order_name(int order) {
  switch (order) {
    case kReadOrderSequential:
      return "sequential access";
    case kReadOrderReverse:
      return "reverse sequential";
    case kReadOrderRandomChunks:
      return "random chunks";
    default:
      return "unknown";
  }
}

std::optional<int> parse_command_line(int argc, char* argv[], Settings& settings, std::FILE* out,
                                      std::FILE* err) {
  if (argc < 3) {
    usage(out, argv[0]);
    return kFailureStatus;
  }
  optind = 0;  // glibc: full re-initialisation, so a second parse in one process starts afresh
  int option_char = 0;
  while ((option_char = getopt_long(argc, argv, kShortOptions, kLongOptions, nullptr)) != -1) {
    if (!is_known_option(option_char)) {
      std::fprintf(out, "Unknown option(s)... (character code 0%o ?). Aborting...\n",
                   static_cast<unsigned>(option_char));
      usage(out, argv[0]);
      return kFailureStatus;
    }
    if (!apply_option(option_char, optarg, settings)) {
      usage(out, argv[0]);
      return kFailureStatus;
    }
  }
  return collect_paths(argc - optind, argv + optind, settings, err);
}

}  // namespace mirrorscan
