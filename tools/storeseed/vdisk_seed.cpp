/*
 * Writes a vdisk or snapshot, one node's member record in it, and the link from that node back to
 * it. The attribute tables drive the plain values, while parent decides which entries belong to a
 * snapshot and which to an ordinary vdisk. The order matters: the vdisk level creates memberinfo,
 * the member record goes inside it, and the highest count is then compared with what that record
 * holds. The node's link comes last, under a second lock. Values not given mostly keep what is
 * already stored, so a repeated run updates an entry instead of resetting it.
 */
#include "vdisk_seed.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "store_files.hpp"

namespace storeseed {

namespace {

// Ordinary vdisks carry this snapshot limit in every member record.
constexpr const char* kSnapLimit = "10";
constexpr const char* kFirstSnaptime = "00-01-01_00.00.00";

// A list attribute: one value and a newline per line, nothing for an empty
// list (an empty file, which the daemon reads as no entries).
void write_lines(const Dir& dir, const std::string& name, const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  // The lines "1" and "2" become "1\n2" after the pop, and write_value completes the second line.
  // A list holding one empty string yields a blank line, unlike an empty list, which takes the
  // path below.
  if (!text.empty()) {
    text.pop_back();  // write_value adds the last newline
    dir.write_value(name, text);
    return;
  }
  // write_value would leave a newline even for an empty value, so the file is created or truncated
  // directly to get zero bytes.
  int fd = openat(dir.fd(), name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) throw SeedError("write " + dir.path() + "/" + name + ": " + strerror(errno));
  close(fd);
}

// The number a single-value file holds, or nullopt when there is no file or
// it holds none.
std::optional<unsigned long long> stored_number(const Dir& dir, const std::string& name) {
  if (!dir.has(name)) return std::nullopt;
  std::ifstream in(dir.path() + "/" + name);
  unsigned long long value;
  // An empty file or text that does not start with a number fails here and counts as no number.
  if (!(in >> value)) return std::nullopt;
  return value;
}

void write_vdisk_level(const Dir& dir, const VDiskSeed& seed) {
  dir.write_value("uuid", seed.uuid);
  dir.write_value("snapshot", seed.parent ? "1" : "0");
  for (const AttrSpec& attr : vdisk_attributes()) {
    // description is an ordinary vdisk's; a snapshot has parent and snaptime.
    if (seed.parent && std::string(attr.key) == "description") continue;
    // A given value replaces the stored one, while a default fills in only a missing file.
    // highest_gen_count has no default, so when not given it is left to raise_highest_count.
    auto given = seed.values.find(attr.key);
    if (given != seed.values.end())
      dir.write_value(attr.key, given->second);
    else if (attr.fallback)
      dir.write_value_if_missing(attr.key, *attr.fallback);
  }
  if (seed.parent) {
    dir.write_value("parent", *seed.parent);
    if (seed.snaptime)
      dir.write_value("snaptime", *seed.snaptime);
    else
      dir.write_value_if_missing("snaptime", kFirstSnaptime);
  } else {
    dir.make_subdir("snapshots");
  }
  // Without a given list, a new vdisk starts with this node as its one member, and a membership
  // already stored is kept as it is.
  if (seed.members)
    write_lines(dir, "membership", *seed.members);
  else
    dir.write_value_if_missing("membership", seed.node);
  if (seed.transaction_id) dir.write_value("transaction_id", *seed.transaction_id);
  // Runs after the write above, so removal wins when both are asked for.
  if (seed.leave_transaction) dir.remove("transaction_id");
  // Must exist before seed_vdisk makes the node's directory below it, because make_dir creates one
  // level at a time.
  dir.make_subdir("memberinfo");
}

void write_member_record(const Dir& mb, const VDiskSeed& seed) {
  write_attributes(mb, vdisk_member_attributes(), seed.values);
  if (!seed.parent) mb.write_value("snap_limit", kSnapLimit);
  // A given empty list empties the file, whereas no list at all keeps existing content and creates
  // an empty file only when there is none.
  if (seed.frontends)
    write_lines(mb, "frontend", *seed.frontends);
  else if (!mb.has("frontend"))
    write_lines(mb, "frontend", {});
  // The target is resolved from memberinfo/<id>/, so four steps up lead through memberinfo, the
  // uuid and VDisk to the store's root. It ends at the status file seed_node writes.
  mb.make_link("nodestatus", "../../../../Node/" + seed.node + "/status");
}

// The highest count recorded never lies below a member's.
void raise_highest_count(const Dir& dir, const Dir& mb, const VDiskSeed& seed) {
  auto given = seed.values.find("highest_gen_count");
  if (given != seed.values.end()) {
    dir.write_value("highest_gen_count", given->second);
    return;
  }
  // Needs the member record written first. With a member count of 7, a stored 5 becomes 7 and a
  // stored 9 stays; with neither number stored, "0" is written.
  unsigned long long member = stored_number(mb, "membership_gen_count").value_or(0);
  std::optional<unsigned long long> highest = stored_number(dir, "highest_gen_count");
  if (!highest || *highest < member) dir.write_value("highest_gen_count", std::to_string(member));
}

}  // namespace

const std::vector<AttrSpec>& vdisk_attributes() {
  static const std::vector<AttrSpec> specs = {
      {"name", Kind::kText, 28, ""},
      {"sector_size", Kind::kUnsigned, 32, "512"},
      {"sectors", Kind::kUnsigned, 64, "0"},
      {"replicas", Kind::kUnsigned, 16, "1"},
      {"st_mems", Kind::kUnsigned, 8, "1"},
      {"st_size", Kind::kUnsigned, 16, "0"},
      {"description", Kind::kText, 32, ""},
      // Unless given: raised to the member's count (see seed_vdisk).
      {"highest_gen_count", Kind::kUnsigned, 32, std::nullopt},
  };
  return specs;
}

const std::vector<AttrSpec>& vdisk_member_attributes() {
  static const std::vector<AttrSpec> specs = {
      {"membership_gen_count", Kind::kUnsigned, 32, "0"},
      {"numkeys", Kind::kUnsigned, 64, "0"},
      {"seqno", Kind::kUnsigned, 64, "0"},
      {"status", Kind::kUnsigned, 8, "0"},
      {"port", Kind::kUnsigned, 16, "0"},
      {"st_mem", Kind::kUnsigned, 8, "0"},
  };
  return specs;
}

const std::vector<AttrSpec>& vdisk_options() {
  static const std::vector<AttrSpec> specs = [] {
    std::vector<AttrSpec> all = vdisk_attributes();
    // The two tables share no key, so one values map can serve both levels without a value landing
    // in the wrong place.
    all.insert(all.end(), vdisk_member_attributes().begin(), vdisk_member_attributes().end());
    return all;
  }();
  return specs;
}

std::string snaptime_text(const std::string& given) {
  int numbers[6];
  int end = 0;
  // sscanf does not count %n among its 6 conversions; it stores how many characters were read.
  // "24-01-02_03.04.05x" matches all six numbers but stops at 17 of 18 characters, so the trailing
  // text is rejected.
  if (given.size() > 31 ||
      sscanf(given.c_str(), "%d-%d-%d_%d.%d.%d%n", &numbers[0], &numbers[1], &numbers[2],
             &numbers[3], &numbers[4], &numbers[5], &end) != 6 ||
      static_cast<size_t>(end) != given.size())
    throw UsageError("--snaptime: not a snapshot time YY-MM-DD_HH.MM.SS: " + given);
  return given;
}

void seed_vdisk(const std::string& work, const VDiskSeed& seed, int lock_timeout_ms) {
  make_dir(work);
  make_dir(work + "/VDisk");
  LockFile vdisk_lock("/tmp/VDISK-" + seed.uuid, lock_timeout_ms);
  const std::string path = work + "/VDisk/" + seed.uuid;
  make_dir(path);
  Dir dir(path);
  write_vdisk_level(dir, seed);
  const std::string mbpath = path + "/memberinfo/" + seed.node;
  make_dir(mbpath);
  {
    // The inner block closes the member directory once it is synced, before the vdisk's own
    // directory is synced.
    Dir mb(mbpath);
    write_member_record(mb, seed);
    raise_highest_count(dir, mb, seed);
    mb.sync();
  }
  dir.sync();

  LockFile node_lock("/tmp/NODE-" + seed.node, lock_timeout_ms);
  // Opening throws if the node has no vdisks directory, which seed_node creates. By then the
  // vdisk's own entry has already been written.
  Dir node_vdisks(work + "/Node/" + seed.node + "/vdisks");
  node_vdisks.make_link(seed.uuid, "../../../VDisk/" + seed.uuid);
  node_vdisks.sync();
}

}  // namespace storeseed
