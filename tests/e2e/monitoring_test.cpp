// The metrics and alert rules with the real programs: node_exporter's
// textfile collector reads each host's two files, a real Prometheus scrapes
// the exporters and evaluates the shipped rules. Once everything is up,
// promtool accepts the exporters' scrapes and no alert is raised; after one
// host's daemon stops, the silent-node and stale-file alerts fire and no
// other does.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "daemon.hpp"
#include "daemon_cluster.hpp"
#include "http_get.hpp"
#include "netns.hpp"
#include "netns_lan.hpp"
#include "ports.hpp"
#include "process.hpp"
#include "prometheus_tools.hpp"
#include "seed_store.hpp"
#include "temp_dir.hpp"

namespace {

using nlohmann::json;

constexpr int kHosts = 2;
constexpr const char* kPrometheus = "/usr/bin/prometheus";
constexpr const char* kNodeExporter = "/usr/bin/prometheus-node-exporter";
// Every wait for Prometheus gives up after this long.
constexpr int kWaitS = 90;

std::string missing_programs() {
  for (const char* p : {kPrometheus, kNodeExporter})
    if (access(p, X_OK) != 0)
      return std::string("needs ") + p +
             " (packages prometheus and prometheus-node-exporter; scripts/install-deps installs "
             "them)";
  return promtool_missing();
}

class Monitoring : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = netns_unavailable();
    if (why.empty()) why = missing_programs();
    if (why.empty()) why = prometheus_parser_missing();
    if (!why.empty()) GTEST_SKIP() << why;
    lan_ = std::make_unique<NetnsLan>("mon", kHosts);
    ASSERT_EQ(lan_->error(), "");
    const int port = kernel_port(SOCK_DGRAM);
    for (int i = 0; i < kHosts; i++) {
      textfile_.push_back(std::make_unique<TempDir>());
      Daemon::Options o;
      o.unicast = false;
      o.interface = lan_->ifname(i);
      o.port = port;
      o.local_nodes = {node(i)};
      // Silent after 3 heartbeats of 3 s, stale after 3 writes of 3 s: well
      // above the jitter of whole seconds, refreshes and scrapes on a busy
      // machine.
      o.extra_config =
          "fence_check = /bin/true\nping_interval = 3600\nheartbeat_interval = 3\n"
          "stats_interval = 3600\nnode_lock_timeout_ms = 3000\ndatastore_lock_timeout_ms = 3000\n"
          "vdisk_lock_timeout_ms = 3000\nmetrics_interval = 3\nmetrics_file = " +
          textfile(i) + "/pelld.prom\n";
      cluster_.add(o);
      const std::string w = cluster_.daemon(i).work();
      ASSERT_NO_THROW(storeseed(w, "node " + node(i) + " --datastore " + names_.ds(0)));
      ASSERT_NO_THROW(
          storeseed(w, "datastore " + names_.ds(0) + " --name pool --member " + node(i)));
    }
    ASSERT_TRUE(cluster_.start(*lan_));
    cluster_.round();
    refresh_store_metrics();
    for (int i = 0; i < kHosts; i++) start_exporter(i);
    start_prometheus();
  }

  void TearDown() override { cluster_.stop(); }

  std::string node(int i) { return names_.node_text(i); }
  std::string textfile(int i) { return textfile_.at(i)->path(); }
  std::string instance(int i) { return "127.0.0.1:" + std::to_string(exporter_port_.at(i)); }

  // What a timer would do on each host: pellctl metrics -o into the
  // collector's directory.
  void refresh_store_metrics() {
    for (int i = 0; i < kHosts; i++) {
      RunResult r = run_program({PELLCTL_BIN, "-C", cluster_.daemon(i).config_path(), "metrics",
                                 "-o", textfile(i) + "/pell.prom"});
      EXPECT_EQ(r.status, 0) << r.err;
    }
  }

  void start_exporter(int i) {
    exporter_port_.push_back(kernel_port(SOCK_STREAM));
    exporters_.push_back(std::make_unique<Background>(std::vector<std::string>{
        kNodeExporter, "--web.listen-address=" + instance(i), "--collector.disable-defaults",
        "--collector.textfile", "--collector.textfile.directory=" + textfile(i),
        "--web.disable-exporter-metrics"}));
    ASSERT_TRUE(exporters_.back()->wait_for("Listening on")) << exporters_.back()->err();
  }

  // The shipped rules with every `for:` cut to 2 s, so that the test waits
  // seconds rather than minutes; the expressions are the shipped ones.
  std::string short_rules() {
    std::string rules =
        read_file(std::string(SOURCE_DIR) + "/packaging/prometheus/pelld.rules.yml");
    return std::regex_replace(rules, std::regex("for: [0-9]+[smh]"), "for: 2s");
  }

  void start_prometheus() {
    write_file(prom_dir_ / "rules.yml", short_rules());
    write_file(prom_dir_ / "prometheus.yml",
               "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
               "rule_files:\n  - " +
                   prom_dir_ / "rules.yml" +
                   "\n"
                   "scrape_configs:\n  - job_name: node\n    static_configs:\n"
                   "      - targets: ['" +
                   instance(0) + "', '" + instance(1) + "']\n");
    prometheus_port_ = kernel_port(SOCK_STREAM);
    prometheus_ = std::make_unique<Background>(std::vector<std::string>{
        kPrometheus, "--config.file=" + prom_dir_ / "prometheus.yml",
        "--storage.tsdb.path=" + prom_dir_ / "data",
        "--web.listen-address=127.0.0.1:" + std::to_string(prometheus_port_)});
    ASSERT_TRUE(prometheus_->wait_for("Server is ready to receive web requests", 30000))
        << prometheus_->err();
  }

  // The "data" member of an API answer, or null when there is none yet.
  json api(const std::string& target) {
    std::optional<std::string> body = http_get(prometheus_port_, target);
    if (!body) return nullptr;
    json doc = json::parse(*body, nullptr, false);
    if (doc.is_discarded() || doc["status"] != "success") return nullptr;
    return doc["data"];
  }

  size_t series_count(const std::string& query) {
    json data = api("/api/v1/query?query=" + url_encoded(query));
    return data.is_null() ? 0 : data["result"].size();
  }

  // Every alert pending or firing, as "name state label=value..." with the
  // labels that tell the alerts apart.
  std::set<std::string> alerts() {
    std::set<std::string> out;
    json data = api("/api/v1/alerts");
    if (data.is_null()) return out;
    for (const json& a : data["alerts"]) {
      std::string line = a["labels"]["alertname"].get<std::string>() + " " +
                         a["state"].get<std::string>() +
                         " instance=" + a["labels"].value("instance", "");
      if (a["labels"].contains("node")) line += " node=" + a["labels"]["node"].get<std::string>();
      out.insert(line);
    }
    return out;
  }

  // Keeps the hosts' files fresh and the logs drained while it waits for
  // `done`, once a second; false when kWaitS passed.
  bool wait_until(const std::function<bool()>& done, int seconds = kWaitS) {
    for (int i = 0; i < seconds; i++) {
      cluster_.drain_logs();
      refresh_store_metrics();
      prometheus_->err();
      for (auto& e : exporters_) e->err();
      if (done()) return true;
      sleep(1);
    }
    return false;
  }

  TestNames names_;  // first: the lock files go after the daemons
  std::unique_ptr<NetnsLan> lan_;
  std::vector<std::unique_ptr<TempDir>> textfile_;
  DaemonCluster cluster_;  // the daemons go before their namespaces
  TempDir prom_dir_;
  std::vector<int> exporter_port_;
  std::vector<std::unique_ptr<Background>> exporters_;
  int prometheus_port_ = 0;
  std::unique_ptr<Background> prometheus_;
};

TEST_F(Monitoring, SilentNodeAndStaleFileFireWhenADaemonStops) {
  // Both hosts' files scraped through their exporters.
  ASSERT_TRUE(wait_until([&] {
    return series_count("pelld_build_info") == 2 && series_count("pell_check_problems") == 2 &&
           series_count("pell_node_last_ping_timestamp_seconds") == 2;
  })) << prometheus_->err();

  for (int i = 0; i < kHosts; i++) {
    std::optional<std::string> scrape = http_get(exporter_port_[i], "/metrics");
    ASSERT_TRUE(scrape);
    EXPECT_NE(scrape->find("pelld_build_info{"), std::string::npos);
    const std::string file = prom_dir_ / "scrape.prom";
    write_file(file, *scrape);
    RunResult r = promtool_check_metrics(file);
    EXPECT_EQ(r.status, 0) << "host " << i << ":\n" << r.out << r.err;
  }

  // A healthy cluster raises nothing, pending included, over several
  // evaluations of every rule.
  std::set<std::string> raised;
  wait_until(
      [&] {
        for (const std::string& a : alerts()) raised.insert(a);
        return false;
      },
      10);
  EXPECT_EQ(raised, std::set<std::string>{});

  ASSERT_EQ(cluster_.daemon(1).stop(), 0);
  const std::string stale = "PelldMetricsStale firing instance=" + instance(1);
  const std::string silent = "PellNodeSilent firing instance=" + instance(0) + " node=" + node(1);
  ASSERT_TRUE(wait_until([&] {
    raised = alerts();
    return raised.count(stale) != 0 && raised.count(silent) != 0;
  })) << testing::PrintToString(raised);
  // Host 1's own store no longer hears host 0 either; nothing else is raised.
  for (const std::string& a : raised)
    EXPECT_TRUE(a.rfind("PelldMetricsStale ", 0) == 0 || a.rfind("PellNodeSilent ", 0) == 0) << a;
}

}  // namespace
