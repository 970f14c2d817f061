#pragma once

// What every harness shares: a scratch area of its own, ids unique to this
// process (lock files live at fixed names under /tmp), quiet logging, and the
// checks each input ends with.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>

namespace fuzz {

// When the process may (root), gives it a private /tmp (a tmpfs in a mount
// namespace of its own): lock files then meet no other process's and cost no
// disk sync. Paths under the old /tmp would be hidden afterwards, so it is
// not done when the working directory or an argument (a corpus, an input,
// an artifact prefix) lies there.
void private_tmp(int argc, char** argv);

// Drops every log line (unless PELLD_FUZZ_LOG=1, which prints them on
// stderr); formatting still happens, so every log call runs.
void quiet_log();

// A directory made for this process on first use, removed at exit.
const std::string& scratch();

// A node id of this process: ten digits, `low` in its lowest byte.
uint32_t node_id(uint8_t low);
// Its decimal text.
std::string node_text(uint8_t low);
// A uuid of this process: its prefix, then `suffix` (at most 9 characters).
std::string uuid(const std::string& suffix);
// The prefix every uuid of this process starts with (5 characters).
const std::string& uuid_prefix();
constexpr size_t kPrefixLen = 5;

// Rewrites a 4-byte node id in place to this process's id of the same low byte.
void own_node_at(unsigned char* p);
// Overwrites the first kPrefixLen bytes of a 14-byte uuid field with the prefix.
void own_uuid_at(unsigned char* p);

// Replaces {N1}, {N2}, {D1}, {V1}, {V2}, {S1} with this process's names.
std::string fill_names(std::string text);

// Writes, as the product's other components do, the entries of two local
// nodes under `work`: N1 in D1 with vdisk V1 (members N1, N2) and its snapshot
// S1, N2 in no datastore with vdisk V2.
void seed_local_store(const std::string& work);
// Puts N1 and N2 in the local nodes list.
void use_local_nodes();

// Aborts (a finding) when a descriptor was left open since `fds_before`, a
// lock file of this process is left under /tmp, or the scratch area holds
// anything but `allowed` entries at its top.
void check_clean(size_t fds_before, std::initializer_list<const char*> allowed);

}  // namespace fuzz
