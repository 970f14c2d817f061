#pragma once

// The attributes a seeded object may be given on the command line, and the
// form each value takes in its file.

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace storeseed {

// A command line the tool cannot act on.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

enum class Kind {
  kUnsigned,  // decimal, at most `limit` bits
  kText,      // at most `limit` characters, no newline
  kVersion,   // "v<major>.<minor>", each at most 255
  kAddress,   // dotted IPv4 address
};

struct AttrSpec {
  const char* key;
  Kind kind;
  unsigned limit;
  // Written when the object has no such file yet; without one the file is
  // written only when the value is given.
  std::optional<std::string> fallback;
};

// The attr of `key`, or nullptr.
const AttrSpec* find_spec(const std::vector<AttrSpec>& specs, const std::string& key);

// `given` in the form its file holds (without the newline); throws
// UsageError when it is not a valid value of the attribute.
std::string stored_value(const AttrSpec& attr, const std::string& given);

// A node id: decimal, 32 bits.
std::string node_id_text(const std::string& given);

// A datastore or vdisk uuid: 1 to 14 characters, a safe path component.
std::string uuid_text(const std::string& given);

class Dir;

// Writes the given values; an attribute that is not given gets its first
// default when it has no file yet, and otherwise stays as it is.
void write_attributes(const Dir& dir, const std::vector<AttrSpec>& specs,
                      const std::map<std::string, std::string>& values);

// Lines "  --key VALUE  what" for a usage text.
std::string describe(const std::vector<AttrSpec>& specs);

}  // namespace storeseed
