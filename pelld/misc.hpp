#pragma once

#include <ftw.h>
#include <sys/stat.h>

// Sleeps `ms` milliseconds with SIGINT, SIGTERM and SIGHUP held back, so the
// stop and reload signals cannot cut it short; they are delivered afterwards.
// 0, or the negated error number (-EINTR when another signal ended it).
int msleep(int ms);

// Removes a directory and everything below it without following links or
// leaving its file system. 0 when gone or never there; -1, -2 on failure.
[[nodiscard]] int rm_fr(const char* dirpath);

// The per-entry step of rm_fr's walk.
int rm_fn(const char* fpath, const struct stat* sb, int typeflag, struct FTW* ftwbuf);

// 12 hex digits from the kernel's random source, for a name that another
// user must not be able to take beforehand in a directory it may write; a
// counter mixed with the pid should the source fail.
void unpredictable_suffix(char (&text)[13]);
