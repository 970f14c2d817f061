#pragma once

// The store's lock files under /tmp, as a reader takes them: the same names
// and holder text ("<pid>\n") as every writer, created exclusively and held
// while the file exists. A reader holds its lock for microseconds, so its
// file is not synced. The store object is read only while the lock is held.

#include <sys/types.h>

#include <optional>
#include <string>

#include "metrics.hpp"

namespace pellctl {

// The daemon's lock file name (lock_file_name): "/tmp/NODE-<id>",
// "/tmp/DS-<uuid>", "/tmp/VDISK-<uuid>"; nullopt for a name that is not a safe
// single component or a path over 255 characters.
std::optional<std::string> lock_path(LockKind kind, const std::string& name);

// How long a reader waits for a busy object before showing it as busy.
constexpr int kReaderLockTimeoutMs = 100;

class ReaderLock {
 public:
  // Tries to take the lock, waiting up to `timeout_ms` with a growing back-off.
  ReaderLock(LockKind kind, const std::string& name, int timeout_ms = kReaderLockTimeoutMs);
  ~ReaderLock();  // removes the lock file when held
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

  // True too for a uid outside lock_trusted_uids, which reads without a lock,
  // and when the entry at the lock's name belongs to such a uid (the writers
  // remove it at once): then the object is read without a lock.
  bool held() const { return held_; }

 private:
  std::string path_;
  bool held_ = false;
  bool created_ = false;  // our file is at path_
};

// The holder recorded in an existing lock file; nullopt when there is no
// such file or it does not hold a pid.
std::optional<pid_t> lock_holder(const std::string& path);
// Whether the entry at a lock's name belongs to a uid outside
// lock_trusted_uids: the writers remove such an entry at once, so it holds
// nothing and readers take it for absent.
bool foreign_lock_entry(const std::string& path);
// Whether a process of that id exists (one we may not signal counts).
bool process_exists(pid_t pid);

}  // namespace pellctl
