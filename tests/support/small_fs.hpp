#pragma once

#include <string>

// A tmpfs of `size` ("4k", "1m") mounted on the existing directory `dir`, in
// a mount namespace of this test process's own, so that it goes with the
// process (and a daemon it starts shares it). Root only; false with the
// reason in `error`.
bool mount_small_tmpfs(const std::string& dir, const char* size, std::string& error);

// Writes zeros to a new file `path` until its file system has no room left.
void fill_file_system(const std::string& path);
