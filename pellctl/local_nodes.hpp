#pragma once

#include <optional>
#include <set>
#include <string>

namespace pellctl {

// The node ids of the local nodes file, read by the daemon's rules (every
// line ends in a newline and holds at most 254 characters, empty lines and
// lines starting with "#" are skipped, an id reads as a decimal number and 0
// makes the whole file malformed), in decimal. nullopt with the reason in
// `error` when the daemon would not take the file either.
std::optional<std::set<std::string>> read_local_nodes(const std::string& path, std::string& error);

}  // namespace pellctl
