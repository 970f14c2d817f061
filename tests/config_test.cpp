/*
 * Feeds configuration text to the loader from memory and compares the result with an exact error
 * line or with the cfg_ globals it leaves behind. The later tests check how the settings are
 * dumped to the log, how syslog_priority and opt_debug decide which levels get through, and how
 * single log lines are formatted. Configuration, opt_debug and the syslog mask are global to the
 * process, so the fixtures reset what their tests depend on. Within a test the order matters: set
 * opt_debug, open a LogCapture, load the text, then log and compare.
 */
#include "config.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

#include "log_capture.hpp"
#include "syslog.hpp"
#include "version.hpp"

namespace {

// Loads `text` as a configuration file; returns the error line ("" on success).
std::string load(const std::string& text) {
  // The const_cast is there only because fmemopen takes a non-const buffer; the stream is opened
  // with "r", so the text is never written to.
  FILE* in = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
  // POSIX lets fmemopen refuse a buffer of size zero, so empty text is read from /dev/null
  // instead, which reports end of file at the first read.
  if (text.empty()) in = fopen("/dev/null", "re");
  std::string error;
  int rc = config_load_stream(in, error);
  fclose(in);
  return rc == 0 ? std::string() : error;
}

// Gives each test a freshly set up configuration module. SetUp runs once per test, not once per
// table row, so a test that goes through many configurations has to repeat the teardown and setup
// itself.
struct ConfigTest : ::testing::Test {
  void SetUp() override {
    // Some tests below raise this global to 2, which switches the priority threshold off; without
    // the reset that would carry over into whichever test runs next.
    opt_debug = 0;
    // The syslog mask belongs to the process and a loaded syslog_priority narrows what is logged,
    // so all levels up to debug are opened again here.
    setlogmask(LOG_UPTO(LOG_DEBUG));
    config_module_setup();
  }
  void TearDown() override { config_module_teardown(); }
};

// One row of the table: the text to load, the exact outcome, and an optional look at the globals.
// A null holds means that only the error line is compared.
struct Case {
  const char* name;
  std::string text;
  std::string error;            // expected error line, "" for success
  std::function<bool()> holds;  // checked after a successful load
};

// Builds the whole line as the loader reports it, with level, operation and newline: err("Config
// line too long") gives "error: config_load(): Config line too long\n". Renaming the reporting
// operation therefore changes every expected error in the table.
std::string err(const std::string& what) { return "error: config_load(): " + what + "\n"; }

TEST_F(ConfigTest, FileCases) {
  // One '#' and 1021 'x' make 1022 characters, the longest line accepted. The row using it adds
  // bind_port=84 after it, which shows that the next line is still read as a line of its own.
  const std::string long_comment = "#" + std::string(1021, 'x') + "\n";  // 1022 characters
  // One character more, 1 + 1022 = 1023, is refused although the line is only a comment, so the
  // length limit applies to comments as well.
  const std::string too_long = "#" + std::string(1022, 'x') + "\n";      // 1023 characters
  const Case cases[] = {
      {"empty file keeps defaults", "", "",
       [] {
         // Nothing was read, so these are the values the module starts with. Other rows rely on
         // them too, for instance when they expect bind_port to be 8000 after a file of comments.
         return cfg_bind_port == 8000 && cfg_work_directory == "/velmora/DB" &&
                cfg_syslog_facility == LOG_DAEMON && cfg_syslog_priority == LOG_INFO &&
                cfg_ctrl_port == 31337 && cfg_fence_check == "/usr/quillhub/quorumgate";
       }},
      {"comments and blanks", "# one\n; two\n\n   \n\t \n", "",
       [] { return cfg_bind_port == 8000; }},
      {"comment after blanks is broken", "  # remark\n", err("Broken config line `  # remark'"),
       nullptr},
      {"quoted value keeps spaces", "fence_check = \"/opt/my fence check\"\n", "",
       [] { return cfg_fence_check == "/opt/my fence check"; }},
      {"same value unquoted is broken", "fence_check = /opt/my fence check\n",
       err("Broken config line `fence_check = /opt/my fence check'"), nullptr},
      {"tab inside quotes is broken", "syslog_ident = \"a\tb\"\n",
       err("Broken config line `syslog_ident = \"a\tb\"'"), nullptr},
      {"quotes inside quotes", "syslog_ident = \"a \"b\" c\"  \n", "",
       [] { return cfg_syslog_ident == "a \"b\" c"; }},
      {"opening quote only stays", "syslog_ident=\"abc\n", "",
       [] { return cfg_syslog_ident == "\"abc"; }},
      {"empty quotes store an empty string", "pid_file = \"\"\n", "",
       [] { return cfg_pid_file.empty(); }},
      {"empty quotes for an integer convert to 0", "bind_port = \"\"\n",
       err("Incorrect bind_port value: 0"), nullptr},
      {"trailing remark is broken", "bind_port = 80 # web\n",
       err("Broken config line `bind_port = 80 # web'"), nullptr},
      {"CR LF line end is broken", "# fine\r\nbind_port = 80\r\n",
       err("Broken config line `bind_port = 80\r'"), nullptr},
      {"unknown key", "bind_ports = 80\n", err("Unknown config option `bind_ports'"), nullptr},
      {"keys are case sensitive", "Bind_port = 80\n", err("Unknown config option `Bind_port'"),
       nullptr},
      {"blanks around key and value", "\t bind_port\t=\t 81 \t\n", "",
       [] { return cfg_bind_port == 81; }},
      {"bind_port 0", "bind_port=0\n", err("Incorrect bind_port value: 0"), nullptr},
      {"bind_port 1", "bind_port=1\n", "", [] { return cfg_bind_port == 1; }},
      {"bind_port 65535", "bind_port=65535\n", "", [] { return cfg_bind_port == 65535; }},
      {"bind_port 65536", "bind_port=65536\n", err("Incorrect bind_port value: 65536"), nullptr},
      {"ctrl_port 65536", "ctrl_port=65536\n", err("Incorrect ctrl_port value: 65536"), nullptr},
      {"number too large for an int is not wrapped", "bind_port=4294967297\n",
       err("Incorrect bind_port value: 4294967297"), nullptr},
      {"digits then text", "bind_port=80x\n", "", [] { return cfg_bind_port == 80; }},
      {"text without digits is 0", "unicast_mode=yes\n", "", [] { return cfg_unicast_mode == 0; }},
      {"unicast_mode negative", "unicast_mode=-1\n", err("Incorrect unicast_mode value: -1"),
       nullptr},
      {"unicast_mode large", "unicast_mode=2147483647\n", "",
       [] { return cfg_unicast_mode == 2147483647; }},
      {"ping_interval 3600", "ping_interval=3600\n", "", [] { return cfg_ping_interval == 3600; }},
      {"ping_interval 3601", "ping_interval=3601\n", err("Incorrect ping_interval value: 3601"),
       nullptr},
      {"heartbeat_interval 3601", "heartbeat_interval=3601\n",
       err("Incorrect heartbeat_interval value: 3601"), nullptr},
      {"stats_interval 86400", "stats_interval=86400\n", "",
       [] { return cfg_stats_interval == 86400; }},
      {"stats_interval 86401", "stats_interval=86401\n",
       err("Incorrect stats_interval value: 86401"), nullptr},
      {"lock timeout -1", "node_lock_timeout_ms=-1\n",
       err("Incorrect node_lock_timeout_ms value: -1"), nullptr},
      {"lock timeouts at their edges",
       "node_lock_timeout_ms=0\ndatastore_lock_timeout_ms=60000\nvdisk_lock_timeout_ms=60000\n", "",
       [] {
         // Both ends of the range are included: 0 is taken for the node lock and 60000 for the
         // other two. The neighbouring rows step just outside, with -1 and 60001, and are refused.
         return cfg_node_lock_timeout_ms == 0 && cfg_datastore_lock_timeout_ms == 60000 &&
                cfg_vdisk_lock_timeout_ms == 60000;
       }},
      {"vdisk lock timeout 60001", "vdisk_lock_timeout_ms=60001\n",
       err("Incorrect vdisk_lock_timeout_ms value: 60001"), nullptr},
      {"facility in capitals", "syslog_facility = LOCAL3\n", "",
       [] { return cfg_syslog_facility == LOG_LOCAL3; }},
      {"facility security", "syslog_facility=security\n", "",
       [] { return cfg_syslog_facility == LOG_AUTH; }},
      {"facility mark", "syslog_facility=mark\n", "", [] { return cfg_syslog_facility == 192; }},
      {"unknown facility", "syslog_facility=local8\n",
       err("Incorrect syslog_facility value: `local8'"), nullptr},
      {"priority none", "syslog_priority=None\n", "", [] { return cfg_syslog_priority == 16; }},
      {"priority warn", "syslog_priority=WARN\n", "",
       [] { return cfg_syslog_priority == LOG_WARNING; }},
      {"unknown priority", "syslog_priority=loud\n", err("Incorrect syslog_priority value: `loud'"),
       nullptr},
      {"interface of 15 characters", "bind_interface=abcdefghijklmno\n", "",
       [] { return cfg_bind_interface == "abcdefghijklmno"; }},
      {"interface of 16 characters", "bind_interface=abcdefghijklmnop\n",
       err("Incorrect bind_interface value: `abcdefghijklmnop'"), nullptr},
      {"repeated key keeps the last value", "bind_port=81\nbind_port=82\n", "",
       [] { return cfg_bind_port == 82; }},
      {"last line without newline", "ctrl_port=4000\nbind_port=83", "",
       [] { return cfg_bind_port == 83 && cfg_ctrl_port == 4000; }},
      {"line of 1022 characters", long_comment + "bind_port=84\n", "",
       [] { return cfg_bind_port == 84; }},
      {"line of 1023 characters", too_long, err("Config line too long"), nullptr},
      {"every string key",
       "syslog_ident=id\npid_file=/p\nwork_directory=/w\nlocal_nodes=/l\nunicast_hosts=/u\n"
       "ctrl_address=127.0.0.2\nmulticast_address=\"224.1.1.1, 224.1.1.2\"\nfence_check=/f\n",
       "",
       [] {
         // The surrounding quotes of multicast_address are not stored, but the blank after its
         // comma is. Without the quotes that blank would make the line broken, as the unquoted
         // fence_check row shows.
         return cfg_syslog_ident == "id" && cfg_pid_file == "/p" && cfg_work_directory == "/w" &&
                cfg_local_nodes == "/l" && cfg_unicast_hosts == "/u" &&
                cfg_ctrl_address == "127.0.0.2" &&
                cfg_multicast_address == "224.1.1.1, 224.1.1.2" && cfg_fence_check == "/f";
       }},
      {"added settings default", "", "",
       [] {
         // Loads empty text as the first row does, but looks at another group of settings. An
         // empty cfg_metrics_file is itself the default, not a sign that loading failed.
         return cfg_auth_mode == kAuthModeOff && cfg_auth_key_file == "/velmora/etc/pelld.keys" &&
                cfg_auth_window_s == 60 && cfg_auth_skew_s == 5 &&
                cfg_fence_check_timeout_ms == 60000 && cfg_ctrl_max_connections == 64 &&
                cfg_recv_buffer_kb == 4096 && cfg_metrics_file.empty() &&
                cfg_metrics_interval == 15;
       }},
      {"auth modes by name in any case", "auth_mode=sign\n", "",
       [] { return cfg_auth_mode == kAuthModeSign; }},
      {"auth mode required", "auth_mode = Required\n", "",
       [] { return cfg_auth_mode == kAuthModeRequired; }},
      {"unknown auth mode", "auth_mode=on\n", err("Incorrect auth_mode value: `on'"), nullptr},
      {"added settings at their edges",
       "auth_window_s=3600\nauth_skew_s=3600\nfence_check_timeout_ms=3600000\n"
       "ctrl_max_connections=1\n"
       "recv_buffer_kb=1048576\nauth_key_file=\"/etc/my keys\"\n",
       "",
       [] {
         // These are accepted limits: 3600 s and 3600000 ms are both one hour, and 1048576 KiB is
         // 1 GiB, while ctrl_max_connections is at its lowest value, 1. The rows that follow go
         // one step beyond and expect an error.
         return cfg_auth_window_s == 3600 && cfg_auth_skew_s == 3600 &&
                cfg_fence_check_timeout_ms == 3600000 && cfg_ctrl_max_connections == 1 &&
                cfg_recv_buffer_kb == 1048576 && cfg_auth_key_file == "/etc/my keys";
       }},
      {"auth window 0", "auth_window_s=0\n", err("Incorrect auth_window_s value: 0"), nullptr},
      {"auth skew 0", "auth_skew_s=0\n", err("Incorrect auth_skew_s value: 0"), nullptr},
      {"auth skew over an hour", "auth_skew_s=3601\n", err("Incorrect auth_skew_s value: 3601"),
       nullptr},
      {"fence check limit over an hour", "fence_check_timeout_ms=3600001\n",
       err("Incorrect fence_check_timeout_ms value: 3600001"), nullptr},
      {"no control connections", "ctrl_max_connections=0\n",
       err("Incorrect ctrl_max_connections value: 0"), nullptr},
      {"control connections over 1000", "ctrl_max_connections=1001\n",
       err("Incorrect ctrl_max_connections value: 1001"), nullptr},
      {"receive buffer negative", "recv_buffer_kb=-1\n", err("Incorrect recv_buffer_kb value: -1"),
       nullptr},
      {"receive buffer 0 keeps the system's", "recv_buffer_kb=0\n", "",
       [] { return cfg_recv_buffer_kb == 0; }},
      {"receive buffer over 1 GiB", "recv_buffer_kb=1048577\n",
       err("Incorrect recv_buffer_kb value: 1048577"), nullptr},
      {"lock files of root only by default", "", "",
       [] { return lock_uid_trusted(0) && !lock_uid_trusted(65534); }},
      {"trusted uids listed", "lock_trusted_uids=0,1000,4294967294\n", "",
       [] {
         // 4294967294 is the largest uid accepted. The next number, 4294967295, is (uid_t)-1,
         // which POSIX calls use for "no id", and a later row expects it to be refused. The list
         // is also kept as the text that was written.
         return lock_uid_trusted(0) && lock_uid_trusted(1000) && lock_uid_trusted(4294967294u) &&
                !lock_uid_trusted(1001) && cfg_lock_trusted_uids == "0,1000,4294967294";
       }},
      {"root may be left out", "lock_trusted_uids=1000\n", "",
       [] { return !lock_uid_trusted(0) && lock_uid_trusted(1000); }},
      {"any uid", "lock_trusted_uids=ANY\n", "",
       [] { return lock_uid_trusted(0) && lock_uid_trusted(65534); }},
      {"uid list with an empty item", "lock_trusted_uids=0,,1\n",
       err("Incorrect lock_trusted_uids value: `0,,1'"), nullptr},
      {"uid list ending in a comma", "lock_trusted_uids=0,\n",
       err("Incorrect lock_trusted_uids value: `0,'"), nullptr},
      {"uid beyond the largest", "lock_trusted_uids=4294967295\n",
       err("Incorrect lock_trusted_uids value: `4294967295'"), nullptr},
      {"uid by name", "lock_trusted_uids=root\n",
       err("Incorrect lock_trusted_uids value: `root'"), nullptr},
      {"uids with blanks", "lock_trusted_uids=\"0, 1\"\n",
       err("Incorrect lock_trusted_uids value: `0, 1'"), nullptr},
      {"metrics settings at their edges",
       "metrics_file=/var/lib/node_exporter/pelld.prom\nmetrics_interval=1\n", "",
       [] {
         // An interval of 1 is the lowest accepted, as 0 is refused below; 3600 is the highest.
         return cfg_metrics_file == "/var/lib/node_exporter/pelld.prom" &&
                cfg_metrics_interval == 1;
       }},
      {"metrics interval of an hour", "metrics_interval=3600\n", "",
       [] { return cfg_metrics_interval == 3600; }},
      {"metrics interval 0", "metrics_interval=0\n", err("Incorrect metrics_interval value: 0"),
       nullptr},
      {"metrics interval over an hour", "metrics_interval=3601\n",
       err("Incorrect metrics_interval value: 3601"), nullptr},
      {"applies lines up to the broken one", "bind_port=85\nbroken\nctrl_port=9\n",
       err("Broken config line `broken'"),
       [] { return cfg_bind_port == 85 && cfg_ctrl_port == 31337; }},
  };
  // The rows share one test body, so a failure is told apart by the trace with the row's name, and
  // later rows still run after it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts the defaults back before each row; otherwise a bind_port set by one row would still be
    // there in the next. Teardown comes first because SetUp, or the previous row, has already set
    // the module up, and the fixture's TearDown then matches the last setup.
    config_module_teardown();
    config_module_setup();
    EXPECT_EQ(load(c.text), c.error);
    // Runs whenever the row has a check, even if an error was expected. The last row needs this:
    // bind_port=85 stands before the broken line and stays applied, while ctrl_port=9 stands after
    // it and leaves the default 31337. A failed load is not rolled back.
    if (c.holds) {
      EXPECT_TRUE(c.holds());
    }
  }
}

// Facility and priority are kept as numbers, so the spelling used in the file is lost. Where
// several names share a number the dump prints one of them: "security" comes back as "auth" and
// "error" as "err".
TEST_F(ConfigTest, SettingsLineNamesTheFirstTableEntry) {
  // With the threshold active, syslog_priority=error would drop anything logged below error, and
  // the dump could disappear from the capture.
  opt_debug = 2;  // keep every priority visible while the names change
  LogCapture log;
  ASSERT_EQ(load("syslog_facility=security\nsyslog_priority=error\n"), "");
  config_dump();
  // An ASSERT, because the lines are indexed next and a short log would be read out of range. The
  // capture was opened before the load, so the count also shows that a successful load logs
  // nothing of its own.
  ASSERT_EQ(log.lines().size(), 2u);
  // Compared as a whole, so adding, renaming or reordering a setting in the dump, or changing a
  // default, has to be followed here.
  EXPECT_EQ(
      log.lines()[0],
      "syslog_ident=pelld syslog_facility=auth syslog_priority=err "
      "pid_file=/var/run/pelld.pid work_directory=/velmora/DB local_nodes=/velmora/local_nodes "
      "unicast_mode=0 unicast_hosts=/velmora/unicast_hosts bind_interface=eth0 bind_port=8000 "
      "ctrl_address=127.0.0.1 ctrl_port=31337 multicast_address=224.123.123.123 "
      "node_lock_timeout_ms=750 datastore_lock_timeout_ms=750 vdisk_lock_timeout_ms=750 "
      "fence_check=/usr/quillhub/quorumgate ping_interval=90 heartbeat_interval=30 "
      "stats_interval=60");
  // An empty setting still prints its name, as in "metrics_file= ". The version is taken from
  // kPelldVersion, so a new version does not break the comparison.
  EXPECT_EQ(log.lines()[1],
            "auth_mode=off auth_key_file=/velmora/etc/pelld.keys auth_window_s=60 auth_skew_s=5 "
            "fence_check_timeout_ms=60000 ctrl_max_connections=64 recv_buffer_kb=4096 "
            "lock_trusted_uids=0 metrics_file= metrics_interval=15 version=" +
                std::string(kPelldVersion));

  // The blanks around each expected text make the search match a complete value: "
  // syslog_priority=warn " would not be found in a dump that said "warning".
  const std::pair<const char*, const char*> shown[] = {
      {"syslog_priority=panic\n", " syslog_priority=emerg "},
      {"syslog_priority=warning\n", " syslog_priority=warn "},
      {"syslog_facility=LOCAL7\n", " syslog_facility=local7 "},
  };
  // The configuration is not reset between these loads, so earlier settings remain. Each search
  // therefore looks only at the key its own line has just set.
  for (const auto& [line, expect] : shown) {
    log.clear();
    ASSERT_EQ(load(line), "");
    config_dump();
    ASSERT_EQ(log.lines().size(), 2u);
    EXPECT_NE(log.lines()[0].find(expect), std::string::npos) << log.lines()[0];
  }
}

// Logs one line at each of five levels, from error down to debug. The log calls put the name of
// the calling function into the line, so this function's name is part of the expected texts below.
void log_every_level() {
  log_error("e");
  log_warn("w");
  log_notice("n");
  log_info("i");
  log_debug("d");
}

// Here opt_debug is 0 from SetUp, so the loaded syslog_priority decides what is logged. It takes
// effect with the load itself, and a later load can narrow it again.
TEST_F(ConfigTest, PriorityThresholdWithoutDebugOption) {
  LogCapture log;
  ASSERT_EQ(load("syslog_priority=debug\n"), "");
  log_every_level();
  EXPECT_EQ(log.dump(),
            "error: log_every_level(): e\nwarn: log_every_level(): w\n"
            "notice: log_every_level(): n\ninfo: log_every_level(): i\n"
            "debug: log_every_level(): d\n");

  // dump() returns everything captured so far, so the five lines of the previous step must go
  // before the next comparison.
  log.clear();
  ASSERT_EQ(load("syslog_priority=err\n"), "");
  log_every_level();
  EXPECT_EQ(log.dump(), "error: log_every_level(): e\n");

  log.clear();
  // The number 16 lies beyond LOG_DEBUG, which is 7, yet it silences all five levels instead of
  // admitting them. It must not be treated as an ordinary upper bound.
  ASSERT_EQ(load("syslog_priority=none\n"), "");  // 16: only emergencies pass
  log_every_level();
  EXPECT_EQ(log.dump(), "");
}

// The same syslog_priority=err that leaves one line in the test above leaves all five here,
// because opt_debug is 2 before the file is loaded.
TEST_F(ConfigTest, TwoDebugOptionsLeaveTheThresholdOff) {
  opt_debug = 2;
  LogCapture log;
  ASSERT_EQ(load("syslog_priority=err\n"), "");
  log_every_level();
  EXPECT_EQ(log.lines().size(), 5u) << log.dump();
}

// Every level passes, whatever mask an earlier test of this process left.
struct LogLine : ::testing::Test {
  void SetUp() override { setlogmask(LOG_UPTO(LOG_DEBUG)); }
};

// Shows three forms of line. log_error names the calling function, which inside a gtest test is
// TestBody; log_notice_as prints the operation it is given; log_plain writes neither level nor
// operation.
TEST_F(LogLine, FormatsLevelOperationAndMessage) {
  LogCapture log;
  log_error("open(%s): %s", "/x", "No such file or directory");
  log_notice_as("controller_thread_loop", "Stale VDisk %s of member %u", "V1", 7u);
  log_plain(LOG_INFO, "plain %d", 1);
  EXPECT_EQ(log.dump(),
            "error: TestBody(): open(/x): No such file or directory\n"
            "notice: controller_thread_loop(): Stale VDisk V1 of member 7\n"
            "plain 1\n");
}

// A start-up line reaches the terminal only, formatted like the log's, with
// or without an operation; the setting line reads the same either way.
TEST_F(LogLine, StartUpLinesGoToStandardErrorOnly) {
  // Stays open while the lines go to standard error, so that the empty dump further down proves
  // that none of them reached the log as well.
  LogCapture log;
  testing::internal::CaptureStderr();
  // A null operation leaves out the "name(): " part, so the message follows the level directly.
  log_line_to(LogTo::kStderr, LOG_ERR, nullptr, "mkdir(%s): %s", "/x", "Permission denied");
  // The literal is split because a hex escape takes every hex digit that follows: "\x01d" would be
  // one escape, not byte 1 followed by 'd'. In the output the control byte appears as the four
  // visible characters \x01.
  EXPECT_EQ(log_setting_failed(LogTo::kStderr, "main", "pid_file",
                               "/run/p\x01"
                               "d"),
            -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "error: mkdir(/x): Permission denied\n"
            "error: main(): Cannot start with pid_file = /run/p\\x01d\n");
  EXPECT_EQ(log.dump(), "");
  (void)log_setting_failed(LogTo::kLog, "controller_thread_loop", "bind_port", "7", " (UDP)");
  // The optional last argument is appended after the value. The log was still empty before this
  // call, so the dump holds just this line.
  EXPECT_EQ(log.dump(), "error: controller_thread_loop(): Cannot start with bind_port = 7 (UDP)\n");
}

// Lines are formatted on the stack up to a size; a longer one, or one that
// crosses that size in its message, comes out whole all the same.
TEST_F(LogLine, LongLinesComeOutWhole) {
  // With the 13 characters of "error: op(): " and the 2 of "|7", lengths 2025, 2026 and 2027 give
  // lines of 2040, 2041 and 2042 characters before the newline. Stepping by one shows a cut-off or
  // lost character at the boundary; 2000 and 5000 lie well to either side.
  for (size_t len : {size_t{2000}, size_t{2025}, size_t{2026}, size_t{2027}, size_t{5000}}) {
    LogCapture log;
    const std::string text(len, 'x');
    // The number after the long text shows that later arguments survive too. If a long line is
    // formatted a second time, the argument list has to be started afresh or copied, since a
    // va_list that was already consumed cannot be reused.
    log_error_as("op", "%s|%d", text.c_str(), 7);
    log_plain(LOG_INFO, "%s", text.c_str());
    EXPECT_EQ(log.dump(), "error: op(): " + text + "|7\n" + text + "\n") << len;
  }
}

}  // namespace
