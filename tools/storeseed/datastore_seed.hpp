#pragma once

#include <map>
#include <string>
#include <vector>

#include "attributes.hpp"

namespace storeseed {

// A datastore's entry: Datastore/<uuid>/ with its attributes, its vdisks/
// directory and a members/<id> link for each member node.
struct DatastoreSeed {
  std::string uuid;
  std::map<std::string, std::string> values;  // attribute -> stored form
  std::vector<std::string> members;           // decimal node ids to link
};

const std::vector<AttrSpec>& datastore_attributes();

// Writes the entry under the datastore's lock /tmp/DS-<uuid>, with the same
// rule for values as seed_node; existing member entries are left alone.
// Throws SeedError.
void seed_datastore(const std::string& work, const DatastoreSeed& seed, int lock_timeout_ms);

}  // namespace storeseed
