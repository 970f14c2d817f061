// This host's own nodes as the store operations see them. Their member
// records, their links to vdisks and their places in member lists are
// written by this host's components; an update from another host never
// removes them.

#include <algorithm>
#include <utility>
#include <vector>

#include "object.hpp"

namespace {

std::vector<uint32_t> local_ids;

}  // namespace

void local_members_set(std::vector<uint32_t> nodeids) { local_ids = std::move(nodeids); }

bool member_is_local(uint32_t nodeid) {
  return std::find(local_ids.begin(), local_ids.end(), nodeid) != local_ids.end();
}
