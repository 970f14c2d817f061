#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "attributes.hpp"

namespace storeseed {

// A local node's entry: Node/<id>/ with its attributes, its vdisks/
// directory and its datastoremember file.
struct NodeSeed {
  std::string id;                             // decimal node id
  std::map<std::string, std::string> values;  // attribute -> stored form
  std::optional<std::string> datastore;       // datastoremember to write ("" is allowed)
  bool leave_datastore = false;               // remove datastoremember
};

const std::vector<AttrSpec>& node_attributes();

// Writes the entry under the node's lock /tmp/NODE-<id>. Given values are
// written; attributes without a file yet get their first default; the rest
// stay as they are. Throws SeedError.
void seed_node(const std::string& work, const NodeSeed& seed, int lock_timeout_ms);

}  // namespace storeseed
