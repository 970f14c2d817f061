// The metrics, alert rules and Alertmanager configuration with the real
// programs: node_exporter's textfile collector reads each host's two files,
// a real Prometheus scrapes the exporters, evaluates the shipped rules and
// sends its alerts to a real Alertmanager with the shipped configuration,
// which delivers them to a webhook of the test. Once everything is up,
// promtool accepts the exporters' scrapes and no alert is raised; after one
// host's daemon stops, the silent-node and stale-file alerts fire and no
// other does, and Alertmanager passes on only those that are news; a member
// record lost on one host makes the hosts disagree until the next round.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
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
#include "webhook_receiver.hpp"

namespace {

using nlohmann::json;

constexpr int kHosts = 3;
constexpr const char* kPrometheus = "/usr/bin/prometheus";
constexpr const char* kNodeExporter = "/usr/bin/prometheus-node-exporter";
constexpr const char* kAlertmanager = "/usr/bin/prometheus-alertmanager";
// Every wait for Prometheus gives up after this long.
constexpr int kWaitS = 90;

std::string missing_programs() {
  for (const char* p : {kPrometheus, kNodeExporter, kAlertmanager})
    if (access(p, X_OK) != 0)
      return std::string("needs ") + p +
             " (packages prometheus, prometheus-node-exporter and prometheus-alertmanager; "
             "scripts/install-deps installs them)";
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
      // Stale after 3 writes of 2 s, silent after 3 heartbeats of 10 s: well
      // above the jitter of whole seconds, refreshes and scrapes on a busy
      // machine, and in the order of the defaults (45 s against 90 s), which
      // the Alertmanager's inhibition relies on.
      o.extra_config =
          "fence_check = /bin/true\nping_interval = 3600\nheartbeat_interval = 10\n"
          "stats_interval = 3600\nnode_lock_timeout_ms = 3000\ndatastore_lock_timeout_ms = 3000\n"
          "vdisk_lock_timeout_ms = 3000\nmetrics_interval = 2\nmetrics_file = " +
          textfile(i) + "/pelld.prom\n";
      cluster_.add(o);
      ASSERT_NO_THROW(seed(i));
    }
    ASSERT_TRUE(cluster_.start(*lan_));
    cluster_.round();
    refresh_store_metrics();
    for (int i = 0; i < kHosts; i++) start_exporter(i);
    start_alertmanager();
    start_prometheus();
  }

  // Every field a node announces, node 2 with a backup channel; vdisk V has
  // members 0 and 1, each with its own record.
  void seed(int i) {
    const std::string w = cluster_.daemon(i).work(), k = std::to_string(i);
    const std::string size = i == 2 ? "--nodestatus 1 --backupchannel 10.9.9.9" : "--size 4096" + k;
    storeseed(w, "node " + node(i) + " --vendor VELMORA --model PELL-" + k + " --serial SN-" + k +
                     " --revision r1." + k + " --hbtl 0:0:" + k + ":1 --performance 7 --hostid 10" +
                     k + " --memtotal 16384 --maxvdisksforctrl 64 --datastore " + names_.ds(0) +
                     " " + size);
    storeseed(w, "datastore " + names_.ds(0) + " --name pool --member " + node(i));
    if (i < 2)
      storeseed(w, "vdisk " + vdisk() + " --node " + node(i) + " --member " + node(0) +
                       " --member " + node(1) +
                       " --name data --sectors 2048 --membership_gen_count 1 --numkeys 1" + k +
                       " --seqno 2" + k + " --status 1 --port 3260 --st_mem " + k +
                       " --frontend " + lan_->addr(i));
  }

  void TearDown() override { cluster_.stop(); }

  std::string node(int i) { return names_.node_text(i); }
  std::string vdisk() { return names_.vdisk(0); }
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

  // The shipped configuration delivering to the test's webhook, with its
  // waits cut to a second.
  std::string short_alertmanager_config() {
    std::string config =
        read_file(std::string(SOURCE_DIR) + "/packaging/prometheus/pelld.alertmanager.yml");
    config = std::regex_replace(config, std::regex("(group_wait|group_interval): [0-9]+[smh]"),
                                "$1: 1s");
    return std::regex_replace(config, std::regex("url: .*"), "url: " + webhook_.url());
  }

  void start_alertmanager() {
    write_file(prom_dir_ / "alertmanager.yml", short_alertmanager_config());
    alertmanager_port_ = kernel_port(SOCK_STREAM);
    alertmanager_ = std::make_unique<Background>(std::vector<std::string>{
        kAlertmanager, "--config.file=" + prom_dir_ / "alertmanager.yml",
        "--storage.path=" + prom_dir_ / "alertmanager",
        "--web.listen-address=127.0.0.1:" + std::to_string(alertmanager_port_),
        "--cluster.listen-address="});
    ASSERT_TRUE(alertmanager_->wait_for("Listening", 30000)) << alertmanager_->err();
  }

  void start_prometheus() {
    write_file(prom_dir_ / "rules.yml", short_rules());
    std::string targets;
    for (int i = 0; i < kHosts; i++) targets += (i ? ", '" : "'") + instance(i) + "'";
    write_file(prom_dir_ / "prometheus.yml",
               "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
               "rule_files:\n  - " +
                   prom_dir_ / "rules.yml" +
                   "\n"
                   "alerting:\n  alertmanagers:\n    - static_configs:\n"
                   "        - targets: ['127.0.0.1:" +
                   std::to_string(alertmanager_port_) +
                   "']\n"
                   "scrape_configs:\n  - job_name: node\n    static_configs:\n"
                   "      - targets: [" +
                   targets + "]\n");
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

  // What the webhook has been sent so far, as "name status instance=... node=..."
  // per alert of each notification, and each notification's group labels.
  void take_notifications() {
    for (const std::string& body : webhook_.serve()) {
      json doc = json::parse(body, nullptr, false);
      ASSERT_FALSE(doc.is_discarded()) << body;
      groups_.insert(doc["groupLabels"].dump());
      for (const json& a : doc["alerts"]) {
        std::string line = a["labels"]["alertname"].get<std::string>() + " " +
                           a["status"].get<std::string>() +
                           " instance=" + a["labels"].value("instance", "");
        if (a["labels"].contains("node"))
          line += " node=" + a["labels"]["node"].get<std::string>();
        notified_.insert(line);
      }
    }
  }

  // Every host's files scraped and accepted by promtool, then a healthy
  // cluster raising nothing, pending included, over several evaluations of
  // every rule, and sending nothing.
  void expect_healthy() {
    ASSERT_TRUE(wait_until([&] {
      return series_count("pelld_build_info") == kHosts &&
             series_count("pell_check_problems") == kHosts &&
             series_count("pell_node_last_ping_timestamp_seconds") == kHosts * (kHosts - 1) &&
             series_count("pell_node_state_digest") == kHosts * kHosts;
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
    std::set<std::string> raised;
    wait_until(
        [&] {
          for (const std::string& a : alerts()) raised.insert(a);
          return false;
        },
        10);
    EXPECT_EQ(raised, std::set<std::string>{});
    EXPECT_EQ(notified_, std::set<std::string>{});
  }

  // Keeps the hosts' files fresh and the logs drained while it waits for
  // `done`, once a second; false when kWaitS passed.
  bool wait_until(const std::function<bool()>& done, int seconds = kWaitS) {
    for (int i = 0; i < seconds; i++) {
      cluster_.drain_logs();
      refresh_store_metrics();
      prometheus_->err();
      alertmanager_->err();
      for (auto& e : exporters_) e->err();
      take_notifications();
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
  WebhookReceiver webhook_;
  int alertmanager_port_ = 0;
  std::unique_ptr<Background> alertmanager_;
  std::set<std::string> notified_;  // every alert the webhook was sent
  std::set<std::string> groups_;    // every notification's group labels, as JSON
};

TEST_F(Monitoring, OneStoppedHostRaisesItsStaleFileAndOnlyTheNewsIsSent) {
  ASSERT_NO_FATAL_FAILURE(expect_healthy());

  ASSERT_EQ(cluster_.daemon(2).stop(), 0);
  const std::set<std::string> news = {
      "PelldMetricsStale firing instance=" + instance(2),
      "PellNodeSilent firing instance=" + instance(0) + " node=" + node(2),
      "PellNodeSilent firing instance=" + instance(1) + " node=" + node(2),
  };
  // Host 2's own store no longer hears the others: its silent alerts are
  // raised, and held back by the inhibition.
  const std::set<std::string> held_back = {
      "PellNodeSilent firing instance=" + instance(2) + " node=" + node(0),
      "PellNodeSilent firing instance=" + instance(2) + " node=" + node(1),
  };
  std::set<std::string> raised;
  ASSERT_TRUE(wait_until([&] {
    raised = alerts();
    for (const std::string& a : held_back)
      if (raised.count(a) == 0) return false;
    for (const std::string& a : news)
      if (notified_.count(a) == 0 || raised.count(a) == 0) return false;
    return true;
  })) << "raised " << testing::PrintToString(raised) << "\nsent "
      << testing::PrintToString(notified_) << "\n" << alertmanager_->err();
  // Nothing else is raised; a few more evaluations and notifications.
  for (const std::string& a : raised)
    EXPECT_TRUE(a.rfind("PelldMetricsStale ", 0) == 0 || a.rfind("PellNodeSilent ", 0) == 0) << a;
  wait_until([] { return false; }, 5);
  EXPECT_EQ(notified_, news);
  // The two hosts' alerts about node 2 go out under one group.
  const json group = {{"alertname", "PellNodeSilent"}, {"node", node(2)}};
  EXPECT_EQ(groups_.count(group.dump()), 1u) << testing::PrintToString(groups_);
}

TEST_F(Monitoring, LostMemberRecordMakesHostsDisagreeUntilTheNextRound) {
  ASSERT_NO_FATAL_FAILURE(expect_healthy());

  // Host 0 loses node 1's record of the vdisk, as if removed by hand.
  const std::string record = cluster_.daemon(0).work() + "/VDisk/" + vdisk() + "/memberinfo/" +
                             node(1);
  ASSERT_TRUE(path_exists(record));
  std::filesystem::remove_all(record);
  const std::string disagree = "PellNodeStoresDisagree firing instance= node=" + node(1);
  std::set<std::string> raised;
  // Raised, and sent on: no host is down, so nothing holds it back.
  ASSERT_TRUE(wait_until([&] {
    raised = alerts();
    return raised.count(disagree) != 0 && notified_.count(disagree) != 0;
  })) << testing::PrintToString(raised) << "\nsent " << testing::PrintToString(notified_);
  EXPECT_EQ(raised, std::set<std::string>{disagree});
  EXPECT_EQ(series_count("count_values(\"d\", pell_node_state_digest{node=\"" + node(1) + "\"})"),
            2u);

  // Node 1's next ping brings the record back, and the alert goes.
  cluster_.round();
  EXPECT_TRUE(path_exists(record + "/seqno"));
  ASSERT_TRUE(wait_until([&] {
    raised = alerts();
    return raised.empty();
  })) << testing::PrintToString(raised);
  EXPECT_EQ(series_count("count_values(\"d\", pell_node_state_digest{node=\"" + node(1) + "\"})"),
            1u);
}

}  // namespace
