// pellctl's store reader and its views: what a small store shows as text
// tables and as JSON, busy objects, missing and unreadable files, texts from
// other hosts on a terminal, and a read that changes nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "json_output.hpp"
#include "pellctl_fixture.hpp"
#include "store_reader.hpp"
#include "store_tree.hpp"
#include "views.hpp"

namespace {

namespace fs = std::filesystem;
using Rows = std::vector<std::vector<std::string>>;
using nlohmann::json;

// A table's lines as words; columns are at least two blanks apart, so a
// continuation row of a vdisk starts with its member.
Rows rows(const std::string& text) {
  Rows out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::vector<std::string> row;
    for (std::string w; words >> w;) row.push_back(w);
    out.push_back(row);
  }
  return out;
}

class Views : public PellctlStore {
 protected:
  pellctl::Context context(time_t at) {
    pellctl::Context c;
    c.local_nodes = {A};
    c.now = at;
    c.heartbeat_interval = 30;
    return c;
  }
  pellctl::Store read(const pellctl::ReadOptions& options = {}) {
    return pellctl::read_store(work(), options);
  }
  json document(time_t at) {
    return json::parse(pellctl::json_document(read(), context(at), {}));
  }
};

TEST_F(Views, ShowsEveryObjectAsSeeded) {
  EXPECT_EQ(rows(pellctl::show_view(read(), context(now + 7))),
            (Rows{{"NODES"},
                  {"ID", "ADDRESS", "VERSION", "STATUS", "DATASTORE", "LAST-PING", "STATE"},
                  {A, "-", "v1.8", "0", D, "-", "local"},
                  {B, "10.0.0.2", "v1.8", "0", D, "7s", "alive"},
                  {},
                  {"DATASTORES"},
                  {"UUID", "NAME", "REPLICAS", "STRIPES", "SECTOR-SIZE", "MEMBERS", "VDISKS"},
                  {D, "pool", "1", "1", "512", A + "," + B, "1"},
                  {},
                  {"VDISKS"},
                  {"UUID", "NAME", "SECTORS", "GEN", "SNAPSHOT", "DATASTORE", "MEMBER", "MGEN",
                   "SEQNO", "STATUS", "FRONTENDS", "NODE"},
                  {V, "data", "2048", "3", "has", S, D, A, "3", "5", "1", "10.0.0.1", "local"},
                  {B, "3", "6", "0", "10.0.0.2", "alive"},
                  {S, "snap", "0", "0", "of", V, "-", A, "0", "0", "0", "-", "local"}}));
}

// Three heartbeat intervals are the limit; a member on a silent or unknown
// node is marked.
TEST_F(Views, SilentAndUnknownNodes) {
  EXPECT_EQ(rows(pellctl::nodes_view(read(), context(now + 90)))[2].back(), "alive");
  EXPECT_EQ(rows(pellctl::nodes_view(read(), context(now + 91)))[2].back(), "silent");
  fs::remove_all(path("Node/" + B));
  Rows vdisks = rows(pellctl::vdisks_view(read(), context(now)));
  EXPECT_EQ(vdisks[2], (std::vector<std::string>{B, "3", "6", "0", "10.0.0.2", "!unknown"}));
  // A node that is not local and was never pinged is silent.
  pellctl::Context not_local = context(now);
  not_local.local_nodes.clear();
  Rows nodes = rows(pellctl::nodes_view(read(), not_local));
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[1].front(), A);
  EXPECT_EQ(nodes[1].back(), "silent");
}

TEST_F(Views, JsonDocumentKeysAndTypes) {
  json doc = document(now + 7);
  EXPECT_EQ(doc["work_directory"], work());
  EXPECT_EQ(doc["heartbeat_interval"], 30);
  ASSERT_EQ(doc["nodes"].size(), 2u);
  json a = doc["nodes"][0], b = doc["nodes"][1];
  EXPECT_EQ(a["id"], std::stoull(A));
  EXPECT_EQ(a["state"], "local");
  EXPECT_EQ(a["address"], nullptr);
  EXPECT_EQ(a["last_ping_age_seconds"], nullptr);
  EXPECT_EQ(a["vdisks"], json::array({V, S}));
  EXPECT_EQ(b["state"], "alive");
  EXPECT_EQ(b["address"], "10.0.0.2");
  EXPECT_EQ(b["version"], "v1.8");
  EXPECT_EQ(b["node_status"], 0);
  EXPECT_EQ(b["datastore"], D);
  EXPECT_EQ(b["last_ping"], now);
  EXPECT_EQ(b["last_ping_age_seconds"], 7);
  EXPECT_EQ(b["busy"], false);
  EXPECT_EQ(b["files"], json::object());

  json d = doc["datastores"][0];
  EXPECT_EQ(d["uuid"], D);
  EXPECT_EQ(d["name"], "pool");
  EXPECT_EQ(d["replicas"], 1);
  EXPECT_EQ(d["stripes"], 1);
  EXPECT_EQ(d["sector_size"], 512);
  EXPECT_EQ(d["members"], json::array({std::stoull(A), std::stoull(B)}));
  EXPECT_EQ(d["vdisks"], json::array({V}));

  ASSERT_EQ(doc["vdisks"].size(), 2u);
  json v = doc["vdisks"][0], s = doc["vdisks"][1];
  EXPECT_EQ(v["uuid"], V);
  EXPECT_EQ(v["sectors"], 2048);
  EXPECT_EQ(v["highest_gen_count"], 3);
  EXPECT_EQ(v["snapshot"], false);
  EXPECT_EQ(v["snapshots"], json::array({S}));
  EXPECT_EQ(v["datastore"], D);
  EXPECT_EQ(v["transaction_id"], nullptr);
  EXPECT_EQ(v["membership"], json::array({std::stoull(A), std::stoull(B)}));
  ASSERT_EQ(v["members"].size(), 2u);
  EXPECT_EQ(v["members"][1], (json{{"node", std::stoull(B)},
                                   {"node_state", "alive"},
                                   {"membership_gen_count", 3},
                                   {"seqno", 6},
                                   {"status", 0},
                                   {"frontends", json::array({"10.0.0.2"})},
                                   {"files", json::object()}}));
  EXPECT_EQ(s["snapshot"], true);
  EXPECT_EQ(s["parent"], V);
  EXPECT_EQ(s["snaptime"], "00-01-01_00.00.00");
  EXPECT_EQ(s["description"], nullptr);
}

// A held lock makes its object busy, not an error; the holder's file stays
// as it was and the reader leaves no lock file of its own.
TEST_F(Views, BusyObjectIsShownAsBusy) {
  const std::string held = std::to_string(getppid()) + "\n";
  write_file("/tmp/VDISK-" + V, held);
  pellctl::Store store = read();
  EXPECT_EQ(rows(pellctl::vdisks_view(store, context(now)))[1],
            (std::vector<std::string>{V, "(busy)"}));
  json v = json::parse(pellctl::json_document(store, context(now), {}))["vdisks"][0];
  EXPECT_EQ(v["busy"], true);
  EXPECT_EQ(v["sectors"], nullptr);
  EXPECT_EQ(read_file("/tmp/VDISK-" + V), held);
  unlink(("/tmp/VDISK-" + V).c_str());
  for (const std::string& lock : {"/tmp/NODE-" + A, "/tmp/NODE-" + B, "/tmp/DS-" + D, "/tmp/VDISK-" + S})
    EXPECT_FALSE(path_exists(lock)) << lock;
}

TEST_F(Views, ReadingChangesNothing) {
  const std::string before = tree_listing(work());
  pellctl::Store store = read();
  pellctl::show_view(store, context(now));
  pellctl::json_document(store, context(now), {});
  EXPECT_EQ(tree_listing(work()), before);
}

// Missing and unreadable files show as such; a link is never followed and a
// fifo never waited on.
TEST_F(Views, MissingUnreadableAndPlantedFiles) {
  fs::remove(path("VDisk/" + V + "/name"));
  write_file(tmp_ / "outside", "v9.9\n");
  fs::remove(path("Node/" + B + "/version"));
  fs::create_symlink(tmp_ / "outside", path("Node/" + B + "/version"));
  fs::remove(path("VDisk/" + V + "/sectors"));
  ASSERT_EQ(mkfifo(path("VDisk/" + V + "/sectors").c_str(), 0600), 0);
  pellctl::Store store = read();
  EXPECT_EQ(rows(pellctl::nodes_view(store, context(now)))[2][2], "(unreadable)");
  Rows vdisks = rows(pellctl::vdisks_view(store, context(now)));
  EXPECT_EQ(vdisks[1][1], "(missing)");
  EXPECT_EQ(vdisks[1][2], "(malformed)");
  json doc = json::parse(pellctl::json_document(store, context(now), {}));
  EXPECT_EQ(doc["nodes"][1]["version"], nullptr);
  EXPECT_EQ(doc["nodes"][1]["files"], (json{{"version", "unreadable"}}));
  EXPECT_EQ(doc["vdisks"][0]["files"], (json{{"name", "missing"}, {"sectors", "malformed"}}));
}

// Texts come from other hosts: control bytes never reach the terminal raw.
TEST_F(Views, TextsAreEscapedOnTheTerminal) {
  write_file(path("VDisk/" + V + "/name"), "x\x1b[2J\n");
  pellctl::Store store = read();
  EXPECT_EQ(rows(pellctl::vdisks_view(store, context(now)))[1][1], "x\\x1b[2J");
  json doc = json::parse(pellctl::json_document(store, context(now), {}));
  EXPECT_EQ(doc["vdisks"][0]["name"], "x\x1b[2J");
}

TEST_F(Views, OnlyTheNamedVDisks) {
  pellctl::ReadOptions options;
  options.only_vdisks = {S, "absent"};
  pellctl::Store store = read(options);
  ASSERT_EQ(store.vdisks.size(), 1u);
  EXPECT_EQ(store.vdisks[0].uuid, S);
}

// A store large enough to be read by several threads gives every vdisk, in
// uuid order, as a store of one would; one busy vdisk among them stays the
// only busy one, and no lock is left.
TEST_F(Views, ManyVDisksAreEachReadWhole) {
  constexpr int kCopies = 300;
  std::vector<std::string> copies;
  for (int k = 0; k < kCopies; k++) {
    copies.push_back(vdisk_uuid(100 + k));
    fs::copy(path("VDisk/" + V), path("VDisk/" + copies.back()),
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  }
  const std::string busy = copies[kCopies / 2];
  write_file("/tmp/VDISK-" + busy, std::to_string(getppid()) + "\n");
  remove_at_end("/tmp/VDISK-" + busy);

  json vdisks = json::parse(pellctl::json_document(read(), context(now), {}))["vdisks"];
  ASSERT_EQ(vdisks.size(), static_cast<size_t>(kCopies) + 2);
  std::vector<std::string> expected_order = copies;
  expected_order.push_back(V);
  expected_order.push_back(S);
  std::sort(expected_order.begin(), expected_order.end());
  json original;
  for (const json& v : vdisks)
    if (v["uuid"] == V) original = v;
  ASSERT_FALSE(original.is_null());
  original.erase("uuid");
  for (size_t i = 0; i < vdisks.size(); i++) {
    json v = vdisks[i];
    const std::string uuid = v["uuid"];
    EXPECT_EQ(uuid, expected_order[i]);
    if (uuid == V || uuid == S) continue;
    if (uuid == busy) {
      EXPECT_EQ(v["busy"], true);
      continue;
    }
    v.erase("uuid");
    EXPECT_EQ(v, original) << uuid;
  }
  for (const std::string& uuid : copies) {
    if (uuid != busy) {
      EXPECT_FALSE(path_exists("/tmp/VDISK-" + uuid)) << uuid;
    }
  }
}

}  // namespace
