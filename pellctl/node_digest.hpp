#pragma once

// What this store holds of a node's announced state, reduced to one number
// that Prometheus can compare across hosts: equal on two hosts when both hold
// the same announced attributes (those that do not move with use), datastore
// membership, vdisk links and member records of the node. A local node's
// entries come from the host's own components, a mirrored node's from its
// pings; both read alike here.

#include <cstdint>
#include <map>
#include <string>

#include "model.hpp"

namespace pellctl {

// The digest carries 53 bits, so that a float64 sample holds it exactly.
constexpr uint64_t kNodeDigestMask = (uint64_t{1} << 53) - 1;

// The digest of every node of the store that could be read whole, by node
// id. A node that was busy or unreadable, or that links to a vdisk that was,
// has none: a partial read would look like a disagreement.
std::map<std::string, uint64_t> node_digests(const Store& store);

}  // namespace pellctl
