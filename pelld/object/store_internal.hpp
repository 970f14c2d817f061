#pragma once

// Helpers shared by the store operations of the object folder only. Helpers
// that log take the calling operation's name (`op`, pass __func__), so every
// line names the store operation that failed, not the helper.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>

#include "metrics.hpp"
#include "netlib.hpp"
#include "owned_fd.hpp"

// Every store path and lock name lives in a buffer of this size: at most 255
// characters. A text that does not fit is refused, never cut.
constexpr size_t kPathSize = 256;
// Targets of the store's relative links.
constexpr size_t kLinkTargetSize = 64;

using PathBuf = char[kPathSize];

// ---------------------------------------------------------------------------
// Forming paths and names (store_path.cpp). All return 0, or -1 when the text
// would not fit; none of them logs that case.

// printf into `buf` of `size` bytes.
[[nodiscard]] int format_fitting(char* buf, size_t size, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

// A uuid or node id text may be used in a path or lock name only when it is a
// safe single component (uuid_is_safe); otherwise logs error "Unsafe uuid %s"
// as `op`, the text printed by uuid_printable, and returns false.
[[nodiscard]] bool uuid_usable(const char* op, const char* text);
// The text with every byte outside 0x21..0x7e written as \xNN, so that a log
// line stays one printable line.
std::string uuid_printable(const char* text);

// "<work_directory>/Node", "<work_directory>/Node/<id>".
[[nodiscard]] int node_top_path(PathBuf& buf);
[[nodiscard]] int node_path(PathBuf& buf, uint32_t nodeid);
// "<work_directory>/Node/<nodeuuid>"; -1 also for an unsafe text (logged).
[[nodiscard]] int node_path_str(const char* op, PathBuf& buf, const char* nodeuuid);
// "<work_directory>/Datastore", "<work_directory>/Datastore/<dsuuid>".
[[nodiscard]] int datastore_top_path(PathBuf& buf);
[[nodiscard]] int datastore_path(const char* op, PathBuf& buf, const char* dsuuid);
// "<work_directory>/VDisk", "<work_directory>/VDisk/<vdiskuuid>".
[[nodiscard]] int vdisk_top_path(PathBuf& buf);
[[nodiscard]] int vdisk_path(const char* op, PathBuf& buf, const char* vdiskuuid);

// ---------------------------------------------------------------------------
// Lock files (lock_stale.cpp).

// Removes the lock file `path` when the process whose pid it holds no longer
// exists, logging notice "Removed stale lock %s of process %d" as PathLock,
// or at once when its owner is not a trusted uid (lock_trusted_uids), logging
// notice "Removed foreign lock %s of uid %u". What it removed; kNone for a
// live or unknown holder, or while another process is breaking the same lock.
enum class BrokenLock { kNone, kStale, kForeign };
// What a lock file guards, by its name (kOther for a breaker file).
LockKind lock_kind(const char* path);
[[nodiscard]] BrokenLock break_stale_lock(const char* path);
// The datastore uuid a vdisk's `datastore` link names: the text after the
// last "/" of its target. 1 with `dsuuid` set, 0 when there is no link, -1
// after logging as `op`.
int read_datastore_link(const char* op, const char* vdiskuuid, char (&dsuuid)[kLinkTargetSize]);
struct VDisk;
// The last steps of a vdisk's removal, once no member is left: a snapshot's
// link from its parent (under the parent's lock), the datastore's link back,
// then the directory ("Delete VDisk %s" as `op`). Caller holds the vdisk's
// lock; every step finds nothing to do when it was done before.
int remove_vdisk(const char* op, const VDisk* vdisk);
// Renames the foreign entry `expected`, found at the lock name `path`, to a
// hidden unique name in the same directory (never replacing anything), then
// removes it and the tree below it without following links, within a bound
// of entries. True when the name is free of it; an entry that turns out not
// to be `expected` is put back.
bool move_lock_entry_aside(const char* path, const struct stat& expected);
// The pid a lock file of a trusted uid holds as PathLock writes it; 0 for
// none, and for any entry another user owns.
pid_t lock_file_holder(const char* path);

// ---------------------------------------------------------------------------
// Directories and links (store_dir.cpp).

// Logs debug "<path> [MKDIR]" and creates the directory (mode 0777); one that
// exists already counts as created. Other failures: error "mkdir(%s): %s".
[[nodiscard]] int store_mkdir(const char* op, const char* path);
// The same for `name` inside the directory `dirfd` whose path is `dirpath`:
// debug "<dirpath>/<name> [MKDIR]", error "mkdir(%s/%s): %s".
[[nodiscard]] int store_mkdirat(const char* op, int dirfd, const char* dirpath, const char* name);

// Opens a directory read-only with fd_open (which logs a failure); the
// caller owns it, closed through fd_close.
[[nodiscard]] OwnedFd dir_open(const char* path);
// Opens a directory that may be absent: none without a line when it does not
// exist, error "open(%s): %s" for any other failure.
[[nodiscard]] OwnedFd dir_open_if_exists(const char* op, const char* path);
// The one sync of an object's directory after an attribute batch; a failure
// is logged as warn "fsync(%d): %s" and changes nothing else.
void dir_sync(const char* op, int dirfd);

// Every change this process makes to the store (a write, a creation, a
// removal, a link) is noted, so that an operation can tell whether it
// changed anything. The daemon has one thread.
void note_store_change();
// Taken at an operation's start: whether the store changed since.
class ChangeWatch {
 public:
  ChangeWatch();
  bool changed() const;

 private:
  unsigned long long start_;
};
// dir_sync, only when the operation watched changed something: a batch
// that found every file, link and directory as it would make them syncs
// nothing.
void dir_sync_if_changed(const char* op, int dirfd, const ChangeWatch& watch);

// 1 when `name` exists in `dirfd` (a link is not followed), 0 when it does
// not, -1 when it cannot be examined (errno set, nothing logged).
[[nodiscard]] int entry_exists(int dirfd, const char* name);

// Logs debug "<dirpath>/<name> [SYMLINK <target>]" and makes the relative
// link; failure: error "symlink(%s/%s, %s): %s" and -1.
[[nodiscard]] int store_symlink(const char* op, int dirfd, const char* dirpath, const char* name,
                                const char* target);

// ---------------------------------------------------------------------------
// Attribute batches with the store's debug and failure lines (attr_logged.cpp).

// vprintf into `out`; -1 when the format fails.
[[nodiscard]] int format_value(std::string& out, const char* fmt, va_list ap)
    __attribute__((format(printf, 2, 0)));

// Formats the value, logs debug "<dirpath>/<key>=<value>" and stores it with
// a newline; the AttrStore result.
[[nodiscard]] int attr_write(const char* op, int dirfd, const char* dirpath, const char* key,
                             const char* fmt, ...) __attribute__((format(printf, 5, 6)));
// attr_write for an attribute rewritten every time (Rewrite::kAlways).
[[nodiscard]] int attr_write_always(const char* op, int dirfd, const char* dirpath,
                                    const char* key, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));

// AttrStore's steps on a value already formatted; `write_failed` (may be
// null) is set when the open succeeded and the write did not. A file that
// holds the value already is left as it is (no truncation, no write); a
// changed one is written over from its start, then cut when it was longer.
[[nodiscard]] int attr_store_value(int dirfd, const char* key, const std::string& value,
                                   bool* write_failed);
// The same, but always rewritten: created or truncated, then written.
[[nodiscard]] int attr_rewrite_value(int dirfd, const char* key, const std::string& value,
                                     bool* write_failed);
// Whether an attribute is written only when its file holds another value,
// or every time (a node's lastping, whose writes tell readers it is alive).
enum class Rewrite { kIfChanged, kAlways };
// attr_store_value (or attr_rewrite_value), and after a failed write, whose
// own line names only the descriptor, error "Failed to write
// <dirpath>/<key>" as `op`, counted in pelld_store_write_errors_total.
[[nodiscard]] int attr_store_named(const char* op, int dirfd, const char* dirpath,
                                   const char* key, const std::string& value,
                                   Rewrite how = Rewrite::kIfChanged);
// A full or failing store fails a write for every datagram: of these lines at
// most kStoreWriteLinesPerPeriod are logged at error per statistics period,
// the rest at debug; `dirpath`/`key` is remembered for the report.
constexpr unsigned kStoreWriteLinesPerPeriod = 10;
int store_write_line_priority(const char* dirpath, const char* key);
// True once the period's lines are spent: the lines of the next failed write
// go out at debug too.
bool store_write_lines_spent();

// Loads a text of at most `width` characters into `dst` (see StringLoad).
// Success: debug "<dirpath>/<key>=%.*s (<length>)", the length. Failure:
// error "Failed to load <dirpath>/<key>: <result>", -1.
[[nodiscard]] int attr_load_text(const char* op, int dirfd, const char* dirpath, const char* key,
                                 char* dst, size_t width);

// Loads a "%u" attribute and keeps its low `bits` bits (8, 16 or 32).
// Success: debug "<dirpath>/<key>=<kept value>", 0. Unless exactly one value
// converted: error "Failed to load <dirpath>/<key>: <result>", -1, `value`
// untouched.
[[nodiscard]] int attr_load_uint(const char* op, int dirfd, const char* dirpath, const char* key,
                                 int bits, uint32_t* value);

// Logs error "Failed to load <dirpath>/<key>: <result>" as `op`.
void log_load_failure(const char* op, const char* dirpath, const char* key, int result);
