/*
 * Reads a file of node ids, one a line, into a set of decimal strings; a bad line or a read error
 * discards the whole set.
 */
#include "local_nodes.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "owned_fd.hpp"

namespace pellctl {

namespace {

constexpr size_t kLineBuffer = 256;

}  // namespace

std::optional<std::set<std::string>> read_local_nodes(const std::string& path, std::string& error) {
  OwnedFile in(fopen(path.c_str(), "re"));
  if (in == nullptr) {
    error = path + ": " + strerror(errno);
    return std::nullopt;
  }
  std::set<std::string> ids;
  char line[kLineBuffer];
  std::optional<std::set<std::string>> result;
  for (;;) {
    if (fgets(line, sizeof(line), in.get()) == nullptr) {
      if (ferror(in.get()))
        error = "error reading " + path;
      else
        result = std::move(ids);
      break;
    }
    char* nl = strchr(line, '\n');
    // fgets stores at most 255 characters, so no newline means a line longer than 254 or a last
    // line that lacks its own.
    if (nl == nullptr) {
      error = "malformed file " + path;
      break;
    }
    *nl = '\0';
    if (line[0] == '\0' || line[0] == '#') continue;
    uint32_t id = static_cast<uint32_t>(strtoul(line, nullptr, 10));
    if (id == 0) {
      error = "malformed file " + path;
      break;
    }
    // Written back from the number: "007" is kept as "7", and a repeated id once.
    ids.insert(std::to_string(id));
  }
  return result;
}

}  // namespace pellctl
