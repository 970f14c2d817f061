// The sample configuration and pelld.conf(5) document every setting the daemon logs at start,
// each with the default it logs; the sample, uncommented, loads and changes nothing.

#include <gtest/gtest.h>
#include <syslog.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>

#include "config.hpp"
#include "log_capture.hpp"
#include "temp_dir.hpp"

namespace {

const std::string kSample = std::string(SOURCE_DIR) + "/packaging/pelld.conf.sample";
const std::string kManPage = std::string(SOURCE_DIR) + "/man/pelld.conf.5";

using Settings = std::map<std::string, std::string>;

// Every key=value word of the settings lines logged by config_dump but the
// daemon's version, which rides on the second line and is no setting.
Settings logged_settings() {
  LogCapture log;
  config_dump();
  Settings out;
  for (const std::string& line : log.lines()) {
    std::istringstream words(line);
    std::string word;
    while (words >> word) {
      const size_t eq = word.find('=');
      if (eq != std::string::npos && word.substr(0, eq) != "version")
        out[word.substr(0, eq)] = word.substr(eq + 1);
    }
  }
  return out;
}

// The commented-out assignments "#key = value" of the sample (a value of "" is empty); other
// comments have a blank after the "#".
Settings sample_settings(const std::string& text) {
  Settings out;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    const size_t sep = line.find(" = ");
    if (line.size() < 2 || line[0] != '#' || line[1] == ' ' || sep == std::string::npos) continue;
    const std::string value = line.substr(sep + 3);
    out[line.substr(1, sep - 1)] = value == "\"\"" ? "" : value;
  }
  return out;
}

// Loads `text` over the settings in force; returns the error line ("" on success).
std::string load(const std::string& text) {
  FILE* in = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
  std::string error;
  const int rc = config_load_stream(in, error);
  fclose(in);
  return rc == 0 ? "" : error;
}

struct SampleConfigTest : ::testing::Test {
  void SetUp() override {
    opt_debug = 2;  // every priority reaches the capture
    config_module_setup();
  }
  void TearDown() override { config_module_teardown(); }
};

TEST_F(SampleConfigTest, ListsEverySettingWithItsDefault) {
  const Settings defaults = logged_settings();
  ASSERT_GE(defaults.size(), 20u);
  const Settings sample = sample_settings(read_file(kSample));
  for (const auto& [key, value] : defaults) {
    auto it = sample.find(key);
    ASSERT_NE(it, sample.end()) << key << " is missing from " << kSample;
    EXPECT_EQ(it->second, value) << key;
  }
}

TEST_F(SampleConfigTest, LoadsAsItStandsAndUncommentedWithoutChange) {
  const std::string text = read_file(kSample);
  const Settings defaults = logged_settings();
  ASSERT_EQ(load(text), "");

  // Uncomment the settings this daemon logs and load them over the defaults.
  std::string uncommented;
  for (const auto& [key, value] : sample_settings(text))
    if (defaults.count(key) != 0)
      uncommented += key + " = " + (value.empty() ? "\"\"" : value) + "\n";
  ASSERT_EQ(load(uncommented), "");
  EXPECT_EQ(logged_settings(), defaults);
}

TEST_F(SampleConfigTest, ManualDescribesEverySettingWithItsDefault) {
  const std::string page = read_file(kManPage);
  for (const auto& [key, value] : logged_settings()) {
    // An empty default shows as = "".
    const std::string entry =
        ".It Cm " + key + " No = " + (value.empty() ? "Qq" : "Ar " + value) + "\n";
    EXPECT_NE(page.find(entry), std::string::npos) << "no \"" << entry << "\" in " << kManPage;
  }
}

}  // namespace
