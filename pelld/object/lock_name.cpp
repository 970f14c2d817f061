/*
 * Builds lock file paths from a kind and a text, and recovers the kind from a path, through one
 * prefix table indexed by LockKind.
 */
#include <cstring>
#include <iterator>

#include "object.hpp"
#include "store_internal.hpp"

namespace {

// The other components of the product take the same names.
constexpr const char* kLockPrefixes[] = {"/tmp/NODE-", "/tmp/DS-", "/tmp/VDISK-"};
static_assert(std::size(kLockPrefixes) == static_cast<size_t>(LockKind::kOther));
static_assert(kLockNameSize == kPathSize);

bool starts_with(const char* text, const char* prefix) {
  return strncmp(text, prefix, strlen(prefix)) == 0;
}

}  // namespace

int lock_file_name(char* name, size_t size, LockKind kind, const char* text) {
  // kOther equals the table's size, so using it as an index would read past the end.
  if (kind == LockKind::kOther || !uuid_is_safe(text)) return -1;
  return format_fitting(name, size, "%s%s", kLockPrefixes[static_cast<size_t>(kind)], text);
}

LockKind lock_kind(const char* path) {
  for (size_t k = 0; k < std::size(kLockPrefixes); k++)
    if (starts_with(path, kLockPrefixes[k])) return static_cast<LockKind>(k);
  // A breaker file such as /tmp/.DS-7.break ends here: its dot matches no prefix.
  return LockKind::kOther;
}
