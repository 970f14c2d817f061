#pragma once

// The text views: one table per kind of object, as an operator reads them.

#include <string>

#include "model.hpp"

namespace pellctl {

std::string nodes_view(const Store& store, const Context& context);
std::string datastores_view(const Store& store);
std::string vdisks_view(const Store& store, const Context& context);
// All three under their headings.
std::string show_view(const Store& store, const Context& context);

// What a table shows for an attribute: its value, "-" for an optional file
// that is absent or an empty text, or "(missing)", "(unreadable)",
// "(malformed)".
std::string cell(const AttrMap& attrs, const std::string& name, bool optional = false);

// The names of a link directory's entries.
std::vector<std::string> entry_names(const Listing& listing);

}  // namespace pellctl
