#pragma once

// Files reached without following a symbolic link anywhere on their path.
// The owner of a directory on the way (another user: on Debian `prometheus`
// owns /var/lib/prometheus) could otherwise swap in a link and send root's
// write or read elsewhere.

#include <cstddef>
#include <string>

#include "owned_fd.hpp"

// The directory that holds `path`'s last component, opened (O_PATH,
// close-on-exec) one component at a time from "/" (or the current directory
// for a relative path), none of them a link; `base` set to the last
// component. None held, with errno set, on failure: ELOOP or ENOTDIR where a
// link is met.
OwnedFd open_parent_without_links(const std::string& path, std::string& base);

// The whole content of the regular file `path`, reached as above, opened
// without blocking (a FIFO there never holds the caller) and read only when
// it holds at most `cap` bytes. False with the reason in `error`.
bool read_file_without_links(const std::string& path, size_t cap, std::string& content,
                             std::string& error);
