#pragma once

// Control commands: one line written to the daemon's control port. The
// daemon never answers, so what can be checked is checked before sending.

#include <string>

#include "owned_fd.hpp"

namespace pellctl {

enum class ControlKind { kSingleVDiskPing, kDsPing, kVDiskDeleted };

struct ControlRequest {
  ControlKind kind;
  std::string node;
  std::string vdisk;  // not for kDsPing
};

// The line the daemon's grammar takes, newline included.
std::string control_line(const ControlRequest& request);

// A node id the daemon can match: decimal, 1 to 4294967295, without leading
// zeros (the daemon compares the text).
bool valid_node_argument(const std::string& text);
// A vdisk uuid: a safe single path component of 1 to 14 printable,
// non-blank characters.
bool valid_vdisk_argument(const std::string& text);

// Connects to the control port at address:port within a time limit: the
// connected socket, or none with the reason in `error` (naming address and
// port).
OwnedFd connect_control_port(const std::string& address, int port, std::string& error);

// Connects to address:port, writes the line and closes. False with the
// reason in `error` (naming address and port) when it was not delivered.
bool send_control_line(const std::string& address, int port, const std::string& line,
                       std::string& error);

}  // namespace pellctl
