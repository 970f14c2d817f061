#pragma once

// The file-level steps of writing a host's own entries into the state store,
// as the product's other components do: one value and a newline per
// attribute file, directories of mode 0777, relative links, one sync of the
// object's directory per batch, and the object's lock file held around it.

#include <stdexcept>
#include <string>

namespace storeseed {

// Every failure is reported by throwing this, with the reason.
struct SeedError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// An open directory, closed when the object goes.
class Dir {
 public:
  // Opens `path` (which must be a directory).
  explicit Dir(const std::string& path);
  ~Dir();
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  bool has(const std::string& name) const;  // without following a link
  // Writes `value` and a newline as the whole content of `name`.
  void write_value(const std::string& name, const std::string& value) const;
  // Writes it only when `name` does not exist yet.
  void write_value_if_missing(const std::string& name, const std::string& value) const;
  void make_subdir(const std::string& name) const;  // existing is fine
  // Makes the relative link `name` -> `target` unless `name` exists.
  void make_link(const std::string& name, const std::string& target) const;
  void remove(const std::string& name) const;  // absent is fine
  void sync() const;

 private:
  int fd_;
  std::string path_;
};

// Creates `path` (mode 0777 less the umask); existing is fine.
void make_dir(const std::string& path);

// Removes `path` with everything below it; links are removed, never
// followed. Absent is fine.
void remove_tree(const std::string& path);

// Whether the directory `path` holds any entry; a missing one holds none.
bool has_entries(const std::string& path);

// Syncs the directory `path` after removals in it, unless it is gone too.
void sync_dir_if_present(const std::string& path);

// A lock file under /tmp, created exclusively with our pid and a newline and
// held until the object goes. Waits up to `timeout_ms` for another holder.
class LockFile {
 public:
  LockFile(const std::string& path, int timeout_ms);
  ~LockFile();
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;

 private:
  std::string path_;
};

// A uuid or node id text that may name a directory or lock file: not empty,
// not "." or "..", no "/".
bool safe_component(const std::string& text);

}  // namespace storeseed
