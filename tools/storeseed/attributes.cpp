/*
 * Checks command line values and turns them into the text the store files hold. stored_value picks
 * the check by the attribute's kind, and a bad value ends in a UsageError that names the option.
 * The AttrSpec lists drive the rest: find_spec looks options up in them, write_attributes walks
 * them to write files and describe prints them as help. Values must pass through stored_value
 * before write_attributes, which writes them unchecked.
 */
#include "attributes.hpp"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "store_files.hpp"

namespace storeseed {

namespace {

constexpr size_t kMaxUuidLen = 14;

// Rejects the empty string, and also signs and blanks, which strtoull would accept: it would read
// "-1" as a huge number.
bool all_digits(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

// Decimal text of at most `bits` bits, normalized (no leading zeros).
std::string unsigned_value(const std::string& key, const std::string& given, unsigned bits) {
  // The largest 64-bit number, 18446744073709551615, has 20 digits.
  if (!all_digits(given) || given.size() > 20)
    throw UsageError("--" + key + ": not a decimal number: " + given);
  // strtoull reports overflow through errno but never clears it, so an old ERANGE would look like
  // a failure here.
  errno = 0;
  unsigned long long v = strtoull(given.c_str(), nullptr, 10);
  // Shifting a 64-bit value by 64 is undefined, hence the separate case. For 16 bits the maximum
  // is 65535.
  unsigned long long max = bits >= 64 ? ~0ULL : (1ULL << bits) - 1;
  if (errno == ERANGE || v > max)
    throw UsageError("--" + key + ": " + given + " does not fit in " + std::to_string(bits) +
                     " bits");
  return std::to_string(v);
}

std::string version_value(const std::string& key, const std::string& given) {
  unsigned major, minor;
  int end = 0;
  // %n records how many characters were read, so trailing text makes `end` differ from the size.
  // The character check is needed because %u also skips blanks and takes signs, as in "v1. +8".
  if (sscanf(given.c_str(), "v%3u.%3u%n", &major, &minor, &end) != 2 ||
      static_cast<size_t>(end) != given.size() ||
      given.find_first_not_of("0123456789.", 1) != std::string::npos || major > 255 ||
      minor > 255 || given.size() > 7)
    throw UsageError("--" + key + ": not a version v<major>.<minor>: " + given);
  return given;
}

std::string address_value(const std::string& key, const std::string& given) {
  struct in_addr addr;
  char text[INET_ADDRSTRLEN];
  if (inet_pton(AF_INET, given.c_str(), &addr) != 1 ||
      inet_ntop(AF_INET, &addr, text, sizeof(text)) == nullptr)
    throw UsageError("--" + key + ": not an IPv4 address: " + given);
  return text;
}

}  // namespace

// The result points into `specs` and is valid only as long as that vector is unchanged.
const AttrSpec* find_spec(const std::vector<AttrSpec>& specs, const std::string& key) {
  for (const AttrSpec& s : specs)
    if (key == s.key) return &s;
  return nullptr;
}

std::string stored_value(const AttrSpec& attr, const std::string& given) {
  switch (attr.kind) {
    case Kind::kUnsigned:
      return unsigned_value(attr.key, given, attr.limit);
    case Kind::kVersion:
      return version_value(attr.key, given);
    case Kind::kAddress:
      return address_value(attr.key, given);
    case Kind::kText:
      break;
  }
  // For text `limit` counts bytes; for numbers it was a count of bits.
  if (given.size() > attr.limit)
    throw UsageError("--" + std::string(attr.key) + ": longer than " + std::to_string(attr.limit) +
                     " characters: " + given);
  if (given.find('\n') != std::string::npos)
    throw UsageError("--" + std::string(attr.key) + ": a value is one line");
  return given;
}

std::string node_id_text(const std::string& given) {
  if (!all_digits(given)) throw UsageError("not a node id: " + given);
  // A made-up spec that borrows the number check. "007" becomes "7", so a node has one spelling in
  // paths.
  AttrSpec attr = {"node id", Kind::kUnsigned, 32, std::nullopt};
  return stored_value(attr, given);
}

std::string uuid_text(const std::string& given) {
  if (!safe_component(given) || given.size() > kMaxUuidLen)
    throw UsageError("not a uuid (1 to 14 characters, no \"/\", not \".\" or \"..\"): " + given);
  return given;
}

void write_attributes(const Dir& dir, const std::vector<AttrSpec>& specs,
                      const std::map<std::string, std::string>& values) {
  // Keys in `values` that no spec names are ignored. An empty fallback still creates a file,
  // unlike an absent one.
  for (const AttrSpec& attr : specs) {
    auto given = values.find(attr.key);
    if (given != values.end())
      dir.write_value(attr.key, given->second);
    else if (attr.fallback)
      dir.write_value_if_missing(attr.key, *attr.fallback);
  }
}

std::string describe(const std::vector<AttrSpec>& specs) {
  std::string out;
  for (const AttrSpec& s : specs) {
    std::string what;
    switch (s.kind) {
      case Kind::kUnsigned:
        what = std::to_string(s.limit) + "-bit number";
        break;
      case Kind::kText:
        what = "text of at most " + std::to_string(s.limit) + " characters";
        break;
      case Kind::kVersion:
        what = "version v<major>.<minor>";
        break;
      case Kind::kAddress:
        what = "IPv4 address";
        break;
    }
    if (s.fallback) what += " (first default \"" + *s.fallback + "\")";
    std::string flag = std::string("--") + s.key + " VALUE";
    // Pads the flag to 26 columns: "--sector_size VALUE" has 19 characters and gets 7 spaces. A
    // longer flag still gets one.
    out += "  " + flag + std::string(flag.size() < 26 ? 26 - flag.size() : 1, ' ') + what + "\n";
  }
  return out;
}

}  // namespace storeseed
