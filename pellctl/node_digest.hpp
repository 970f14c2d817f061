#pragma once

// What this store holds of a node's announced state, reduced to one number
// that Prometheus can compare across hosts: equal on two hosts when both hold
// the same announced attributes (those that do not move with use), datastore
// membership, vdisk links and member records of the node. A local node's entries come from the host's own
// components, a mirrored node's from its pings; both read alike here.

#include <cstdint>
#include <optional>
#include <string>

#include "model.hpp"

namespace pellctl {

// The digest carries 53 bits, so that a float64 sample holds it exactly.
constexpr uint64_t kNodeDigestMask = (uint64_t{1} << 53) - 1;

// The covered entries as one text, a line each, in a fixed order; nullopt
// when the node, or one of the vdisks it links to, could not be read whole
// (busy or unreadable), since a partial read would look like a disagreement.
std::optional<std::string> node_digest_text(const Store& store, const NodeInfo& node);

// FNV-1a over the text above, cut to 53 bits.
std::optional<uint64_t> node_digest(const Store& store, const NodeInfo& node);

}  // namespace pellctl
