// The start-up of the real binary: options, the Settings line and every check before the devices
// are read. The device paths do not exist, so a run that passes every check stops at opening.

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "testing/captured_run.hpp"

namespace {

using mirrorscan::testing::run_program;

// Also passed as argv[0], which is why the usage text and the option parser's own messages are
// expected to contain it.
const std::string kProg = MIRRORSCAN_BIN;
// Given first in most cases, so the run stops at this path and the expected error names it.
const std::string kA = "/nonexistent/a";
const std::string kB = "/nonexistent/b";

// Expected on standard output, even when it follows a rejected option. It is compared character by
// character, so a change to the program's help text has to be repeated here.
std::string usage_text() {
  return "mirrorscan v.0.1\n"
         "Usage: " +
         kProg +
         " <options> <device 1 path> ... <device N path> (2 - 7 device paths)\n"
         "Options: [-c | --cycles <cycle no (default: 1)>]\n"
         "         [-m | --mbrange <data size (MBytes, default: 1024)>]\n"
         "         [-s | --startaddr <start block addr (default: 0)>]\n"
         "         [-o | --readorder <order: "
         "1=sequential(default),2=reverse_sequential,3:random_chunks>]\n"
         "         [-v | --verbose]\n"
         "Example: " +
         kProg +
         " -s 1 -m 100 /dev/nbd1 /dev/nbd2\n"
         "NOTE: This tool only READS data, does not write/modify any data on the devices!\n";
}

// Whether this line appears tells how far start-up got: bad option values and overlong paths end
// the run before it, range, cycle and queue depth checks after it.
std::string settings_line(const std::string& fields) { return "Settings: " + fields + "\n"; }

// What a run that passed every check prints before failing to open the first path.
std::string opening_a(int count) {
  // Ends in a comma and a blank without a line break, because the run fails while it is still
  // listing the devices it opens.
  return "Opening " + std::to_string(count) + " Devices: " + kA + ", ";
}
// The leading line break ends the unfinished "Opening" line when both streams go to the same
// terminal.
const std::string kOpenErrorA =
    "\nError opening device " + kA + ", error: No such file or directory!\n";

// A block is 64 KiB, so one MB holds 16 blocks and the default 1024 MB gives 1024 * 16 = 16384.
const std::string kDefaults =
    "cycles = 1, start_addr = 0, read_order = 1 (sequential access), mbrange = 1024 MB (max "
    "block 16384)";

// One start of the binary and everything it must leave behind. The name becomes part of the test's
// name, so it has to be unique and made of letters and digits.
struct StartupCase {
  std::string name;
  // Without the program name, which the test puts in front.
  std::vector<std::string> args;
  // The rows all expect 255, since even a run with valid options fails at opening; the two texts
  // tell the cases apart.
  int status;
  // Each stream is compared whole and on its own, so a message that moves to the other stream or
  // is printed twice fails the case.
  std::string out;
  std::string err;
};

// Gives /nonexistent/0, /nonexistent/1 and so on. None of them is kA, so a case that reaches
// opening has to replace the first one.
std::vector<std::string> paths(int count) {
  std::vector<std::string> result;
  for (int i = 0; i < count; ++i) result.push_back("/nonexistent/" + std::to_string(i));
  return result;
}

// The chunk rows round the range down to whole chunks of 60 blocks: 100 MB is 1600 blocks, 26
// chunks fit, which leaves 1560 blocks, shown as 97 MB because 1560 / 16 = 97.5 is cut off. In the
// same way 10 MB falls from 160 to 120 blocks, and 3 MB, with 48 blocks, falls to 0 and is then
// refused as an empty range. 15 MB is exactly four chunks, so no note is printed.
std::vector<StartupCase> startup_cases() {
  // The prefix has 13 characters and the filler 50, which makes 63, the longest path accepted. One
  // more character is refused, and that happens before the Settings line.
  const std::string path63 = "/nonexistent/" + std::string(50, 'p');
  const std::string path64 = path63 + "q";
  // Eight paths get through argument parsing and are refused by the later device count check,
  // after the Settings line. The ninth is refused during parsing, so nothing reaches standard
  // output. Seven is the highest count that gets as far as opening.
  std::vector<std::string> eight = paths(8);
  std::vector<std::string> nine = paths(9);
  // Limits are tested in pairs, the last accepted value next to the first refused one: start 65536
  // and 65537, range 1048576 and 1048577 MB, queue depth 64 and 65. The start must also lie below
  // the end, so start 16 with 1 MB (16 blocks) is refused. A value is read up to its first
  // non-digit, so "3x" counts as 3, while "x" has no number and brings the usage text. For a
  // rejected option the parser writes its own line to standard error and hands back '?', which is
  // 077 in octal.
  return {
      {"NoArguments", {}, 255, usage_text(), ""},
      {"OneArgument", {kA}, 255, usage_text(), ""},
      {"NoOptions", {kA, kB}, 255, settings_line(kDefaults) + opening_a(2), kOpenErrorA},
      {"ChunkOrderLowersRangeToWholeChunks",
       {"-m", "100", "-o", "3", kA, kB},
       255,
       settings_line("cycles = 1, start_addr = 0, read_order = 3 (random chunks), mbrange = 97 MB "
                     "(max block 1560)") +
           opening_a(2),
       "NOTE: Adjusting max block to 1560 (97 MBytes)\n" + kOpenErrorA},
      {"ChunkOrderWithTwoChunks",
       {"-o", "3", "-m", "10", kA, kB},
       255,
       settings_line("cycles = 1, start_addr = 0, read_order = 3 (random chunks), mbrange = 7 MB "
                     "(max block 120)") +
           opening_a(2),
       "NOTE: Adjusting max block to 120 (7 MBytes)\n" + kOpenErrorA},
      {"ChunkOrderRangeBelowOneChunk",
       {"-o", "3", "-m", "3", kA, kB},
       255,
       settings_line("cycles = 1, start_addr = 0, read_order = 3 (random chunks), mbrange = 0 MB "
                     "(max block 0)"),
       "NOTE: Adjusting max block to 0 (0 MBytes)\n"
       "Error: Invalid start address= 0 or max block addr= 0!\n"},
      {"ChunkOrderWholeChunksNotAdjusted",
       {"-o", "3", "-m", "15", kA, kB},
       255,
       settings_line("cycles = 1, start_addr = 0, read_order = 3 (random chunks), mbrange = 15 MB "
                     "(max block 240)") +
           opening_a(2),
       kOpenErrorA},
      {"UnknownOrderIgnored",
       {"-o", "7", kA, kB},
       255,
       settings_line(kDefaults) + opening_a(2),
       kOpenErrorA},
      {"UnknownOrderKeepsEarlierOrder",
       {"-o", "2", "-o", "7", kA, kB},
       255,
       settings_line("cycles = 1, start_addr = 0, read_order = 2 (reverse sequential), mbrange = "
                     "1024 MB (max block 16384)") +
           opening_a(2),
       kOpenErrorA},
      {"HighestStartAccepted",
       {"-s", "65536", "-m", "4097", kA, kB},
       255,
       settings_line("cycles = 1, start_addr = 65536, read_order = 1 (sequential access), mbrange "
                     "= 4097 MB (max block 65552)") +
           opening_a(2),
       kOpenErrorA},
      {"StartAboveHighestRefused",
       {"-s", "65537", "-m", "4097", kA, kB},
       255,
       settings_line("cycles = 1, start_addr = 65537, read_order = 1 (sequential access), mbrange "
                     "= 4097 MB (max block 65552)"),
       "Error: Invalid start address= 65537 or max block addr= 65552!\n"},
      {"HighestRangeAccepted",
       {"-m", "1048576", kA, kB},
       255,
       settings_line("cycles = 1, start_addr = 0, read_order = 1 (sequential access), mbrange = "
                     "1048576 MB (max block 16777216)") +
           opening_a(2),
       kOpenErrorA},
      {"RangeAboveHighestRefused",
       {"-m", "1048577", kA, kB},
       255,
       settings_line("cycles = 1, start_addr = 0, read_order = 1 (sequential access), mbrange = "
                     "1048577 MB (max block 16777232)"),
       "Error: Invalid start address= 0 or max block addr= 16777232!\n"},
      {"StartNotBelowRangeRefused",
       {"-s", "16", "-m", "1", kA, kB},
       255,
       settings_line("cycles = 1, start_addr = 16, read_order = 1 (sequential access), mbrange = 1 "
                     "MB (max block 16)"),
       "Error: Invalid start address= 16 or max block addr= 16!\n"},
      {"NegativeStartRefused",
       {"-s", "-1", kA, kB},
       255,
       settings_line("cycles = 1, start_addr = -1, read_order = 1 (sequential access), mbrange = "
                     "1024 MB (max block 16384)"),
       "Error: Invalid start address= -1 or max block addr= 16384!\n"},
      {"NegativeRangeRefused",
       {"-m", "-1", kA, kB},
       255,
       settings_line("cycles = 1, start_addr = 0, read_order = 1 (sequential access), mbrange = -1 "
                     "MB (max block -16)"),
       "Error: Invalid start address= 0 or max block addr= -16!\n"},
      {"OnePathRefused",
       {"-v", kA},
       255,
       settings_line(kDefaults),
       "Error: Invalid number of test devices 1!\n"},
      {"SevenPathsAccepted",
       [] {
         // Seven generated paths with the first replaced by kA, so that the shared expectations
         // for opening apply. The lambda is called on the spot because the row needs a single
         // expression.
         std::vector<std::string> args = paths(7);
         args[0] = kA;
         return args;
       }(),
       255, settings_line(kDefaults) + opening_a(7), kOpenErrorA},
      {"EightPathsRefusedAfterSettings", eight, 255, settings_line(kDefaults),
       "Error: Invalid number of test devices 8!\n"},
      {"NinePathsRefusedBeforeSettings", nine, 255, "", "Error: Too many test devices (max: 8!\n"},
      {"UnknownShortOption",
       {"-x", kA, kB},
       255,
       "Unknown option(s)... (character code 077 ?). Aborting...\n" + usage_text(),
       kProg + ": invalid option -- 'x'\n"},
      {"UnknownLongOption",
       {"--bogus", kA, kB},
       255,
       "Unknown option(s)... (character code 077 ?). Aborting...\n" + usage_text(),
       kProg + ": unrecognized option '--bogus'\n"},
      {"MissingValue",
       {kA, kB, "-c"},
       255,
       "Unknown option(s)... (character code 077 ?). Aborting...\n" + usage_text(),
       kProg + ": option requires an argument -- 'c'\n"},
      {"ValueWithoutNumber", {"-c", "x", kA, kB}, 255, usage_text(), ""},
      {"RangeWithoutNumber", {"--mbrange=lots", kA, kB}, 255, usage_text(), ""},
      {"ValueWithTrailingTextAndLeadingBlanks",
       {"-c", "3x", "-m", "  5MB", kA, kB},
       255,
       settings_line("cycles = 3, start_addr = 0, read_order = 1 (sequential access), mbrange = 5 "
                     "MB (max block 80)") +
           opening_a(2),
       kOpenErrorA},
      {"OptionsMixedWithPaths",
       {kA, "-c", "2", kB, "-v"},
       255,
       settings_line("cycles = 2, start_addr = 0, read_order = 1 (sequential access), mbrange = "
                     "1024 MB (max block 16384)") +
           opening_a(2),
       kOpenErrorA},
      {"PathOf63CharactersAccepted",
       {path63, kB},
       255,
       settings_line(kDefaults) + "Opening 2 Devices: " + path63 + ", ",
       "\nError opening device " + path63 + ", error: No such file or directory!\n"},
      {"PathOf64CharactersRefused",
       {kA, path64},
       255,
       "",
       "Error: Device path too long (max: 63): " + path64 + "\n"},
      {"ZeroCyclesRefusedAfterSettings",
       {"-c", "0", kA, kB},
       255,
       settings_line("cycles = 0, start_addr = 0, read_order = 1 (sequential access), mbrange = "
                     "1024 MB (max block 16384)"),
       "Error: Invalid cycle count 0!\n"},
      {"QueueDepthZeroRefusedAfterSettings",
       {"-q", "0", kA, kB},
       255,
       settings_line(kDefaults),
       "Error: Invalid queue depth 0 (1 - 64)!\n"},
      {"QueueDepthAboveSixtyFourRefused",
       {"--queue-depth", "65", kA, kB},
       255,
       settings_line(kDefaults),
       "Error: Invalid queue depth 65 (1 - 64)!\n"},
      {"QueueDepthSixtyFourAccepted",
       {"--queue-depth=64", kA, kB},
       255,
       settings_line(kDefaults) + opening_a(2),
       kOpenErrorA},
      {"QueueDepthAbbreviated",
       {"--q=0", kA, kB},
       255,
       settings_line(kDefaults),
       "Error: Invalid queue depth 0 (1 - 64)!\n"},
      {"QueueDepthWithoutNumber", {"-q", "deep", kA, kB}, 255, usage_text(), ""},
      {"RateLimitZeroRefused",
       {"--limit-rate=0", kA, kB},
       255,
       settings_line(kDefaults),
       "Error: Invalid rate limit 0 MiB/s!\n"},
      {"RateLimitAbbreviatedNegativeRefused",
       {"--l", "-3", kA, kB},
       255,
       settings_line(kDefaults),
       "Error: Invalid rate limit -3 MiB/s!\n"},
      {"RateLimitAccepted",
       {"--limit-rate", "100", "--progress", kA, kB},
       255,
       settings_line(kDefaults) + opening_a(2),
       kOpenErrorA},
      {"RateLimitWithoutNumber", {"--limit-rate=fast", kA, kB}, 255, usage_text(), ""},
      {"ProgressTakesNoValue",
       {"--p=yes", kA, kB},
       255,
       "Unknown option(s)... (character code 077 ?). Aborting...\n" + usage_text(),
       kProg + ": option '--progress' doesn't allow an argument\n"},
      {"NegativeCyclesRefused",
       {"--cycles=-2", kA, kB},
       255,
       settings_line("cycles = -2, start_addr = 0, read_order = 1 (sequential access), mbrange = "
                     "1024 MB (max block 16384)"),
       "Error: Invalid cycle count -2!\n"},
  };
}

// Names the case in failure messages instead of dumping its bytes.
void PrintTo(const StartupCase& c, std::ostream* os) { *os << c.name; }

class MirrorscanStartupTest : public ::testing::TestWithParam<StartupCase> {};

TEST_P(MirrorscanStartupTest, PrintsAndExitsAsExpected) {
  const StartupCase& c = GetParam();
  // The program name must come first: the parser skips argv[0] and starts its messages with it.
  std::vector<std::string> argv{kProg};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  const auto run = run_program(argv);
  // The three checks do not stop the test, so one failure shows status, output and error text
  // together.
  EXPECT_EQ(run.status, c.status);
  EXPECT_EQ(run.out, c.out);
  EXPECT_EQ(run.err, c.err);
}

// Each row becomes a test of its own and can be run alone by its name.
INSTANTIATE_TEST_SUITE_P(Binary, MirrorscanStartupTest, ::testing::ValuesIn(startup_cases()),
                         [](const auto& info) { return info.param.name; });

// Every long form, abbreviated or whole, with "=" or a separate value, acts as its short form.
TEST(MirrorscanLongOptionsTest, ActLikeShortOptions) {
  // 2 MB gives 32 blocks, and start 1 lies below that, so the run passes the range check and gets
  // to opening. The values differ from the defaults, so an option that was silently ignored would
  // show in the Settings line.
  const std::string expected =
      settings_line(
          "cycles = 4, start_addr = 1, read_order = 2 (reverse sequential), mbrange = 2 "
          "MB (max block 32)") +
      opening_a(2);
  // The parser takes a shortened long option as long as just one option begins that way. A new
  // long option starting with c, s, r, m or v would make the one-letter row ambiguous. The third
  // row leaves out the verbose option and expects the same text, so that option must add nothing
  // before the devices are opened.
  const std::vector<std::vector<std::string>> spellings{
      {"-c", "4", "-s", "1", "-o", "2", "-m", "2", "-v"},
      {"--cycles=4", "--startaddr=1", "--readorder=2", "--mbrange=2", "--verbose"},
      {"--cycles", "4", "--startaddr", "1", "--readorder", "2", "--mbrange", "2"},
      {"--cyc=4", "--st", "1", "--read=2", "--mb", "2", "--verb"},
      // The options added later start with other letters: one letter still names each.
      {"--c=4", "--s", "1", "--r=2", "--m", "2", "--v"},
  };
  for (const auto& options : spellings) {
    std::vector<std::string> argv{kProg};
    argv.insert(argv.end(), options.begin(), options.end());
    // The same two paths end every spelling, so the expected text can be shared.
    argv.insert(argv.end(), {kA, kB});
    const auto run = run_program(argv);
    // Stands before the checks so that a failure names the spelling that caused it.
    SCOPED_TRACE(::testing::PrintToString(options));
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.out, expected);
    EXPECT_EQ(run.err, kOpenErrorA);
  }
}

}  // namespace
