#pragma once

// One daemon per pid file. The daemon holds an flock on a file beside its pid
// file, "<pid_file>.lock", that only its owner (root) may open: the pid file
// itself is readable by everyone, and flock works on a read-only descriptor,
// so a lock on it could be taken or queued by any local user.

#include <string>

// "<pid_file>.lock".
std::string instance_lock_path(const std::string& pid_file);

// Opens (creating it mode 0600) and locks the instance lock of `pid_file`
// without waiting. The descriptor (close-on-exec) to keep open while the
// daemon lives; -1 when another process holds the lock; -2 with `error` set
// on any other failure, including a file that is not a regular file of this
// process's user.
int instance_lock_take(const std::string& pid_file, std::string& error);

enum class InstanceLock { kHeld, kFree, kUnknown };

// Whether some process holds the instance lock of `pid_file`, probed without
// waiting; kFree when there is no lock file, kUnknown when it cannot be opened
// (a user other than its owner).
InstanceLock instance_lock_probe(const std::string& pid_file);
