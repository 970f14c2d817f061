#pragma once

// Helpers shared by the vdisk operations of the object folder only. Like the
// store helpers, those that log take the calling operation's name (`op`).

#include <cstdint>

#include "owned_fd.hpp"
#include "store_internal.hpp"

// A node id in decimal, as used in paths, lock names and member records.
void node_id_text(uint32_t nodeid, char (&text)[16]);

// "<vdiskpath>/memberinfo" and "<vdiskpath>/memberinfo/<nodeuuid>"; -1 when
// the text would not fit (nothing logged).
[[nodiscard]] int memberinfo_path(PathBuf& buf, const char* vdiskpath);
[[nodiscard]] int member_path(PathBuf& buf, const char* vdiskpath, const char* nodeuuid);

// Creates a directory below VDisk/ that must not exist yet: unlike
// store_mkdir, an existing entry is a failure. Logs debug "<path> [MKDIR]",
// error "mkdir(%s): %s".
[[nodiscard]] int vdisk_mkdir(const char* op, const char* path);
// Directories inside a vdisk's are made with store_mkdirat: one that exists
// already is a success (its open decides), so that a creation cut short can
// be completed.

// Opens the directory `name` inside `dirfd` read-only (fd_openat logs a
// failure); the caller owns it, closed through fd_close.
[[nodiscard]] OwnedFd dir_openat(int dirfd, const char* name);

// Loads a "%llu" attribute. Success: debug "<dirpath>/<key>=<value>", 0.
// Unless exactly one value converted: error "Failed to load <dirpath>/<key>:
// <result>", -1, `value` untouched.
[[nodiscard]] int attr_load_ull(const char* op, int dirfd, const char* dirpath, const char* key,
                                unsigned long long* value);
