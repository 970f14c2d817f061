#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "config.hpp"
#include "invariant.hpp"
#include "object.hpp"
#include "owned_fd.hpp"
#include "store_internal.hpp"
#include "syslog.hpp"

namespace {

// A vdisk link is named by a uuid of at most 14 characters.
constexpr size_t kMaxLinkNameLen = kUuidLen;

// Null with errno set when the directory cannot be listed.
OwnedDir open_listing(const char* path) {
  OwnedFd fd(-1, OwnedFd::Close::kQuiet);
  do {
    fd.reset(open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  } while (!fd.valid() && errno == EINTR);
  if (!fd.valid()) return nullptr;
  return dir_stream(std::move(fd));
}

enum class Entry { kVDisk, kSkip, kFail };

// Examines one entry of the listing. An entry that vanished since it was
// listed is skipped; any other failure fails the whole load, since a partial
// list would make peers drop this node's other vdisks.
Entry examine(const char* op, const char* dirpath, const char* name) {
  PathBuf path;
  if (format_fitting(path, sizeof(path), "%s/%s", dirpath, name) < 0) {
    log_error_as(op, "Path %s/%s too long!!!", dirpath, name);
    return Entry::kFail;
  }
  struct stat st;
  if (lstat(path, &st) < 0) {
    if (errno == ENOENT) return Entry::kSkip;
    log_error_as(op, "lstat(%s): %s", path, strerror(errno));
    return Entry::kFail;
  }
  if (!S_ISLNK(st.st_mode)) return Entry::kSkip;
  if (strlen(name) > kMaxLinkNameLen) {
    log_error_as(op, "Malformed symlink %s", path);
    return Entry::kSkip;
  }
  return Entry::kVDisk;
}

}  // namespace

// Only the link names count: a link's target is never read.
int NodeLoad_VDisks(uint32_t nodeid, VDiskTree* tree) {
  PELLD_ASSERT(tree->empty());
  PathBuf dirpath;
  if (format_fitting(dirpath, sizeof(dirpath), "%s/Node/%u/vdisks", cfg_work_directory.c_str(),
                     nodeid) < 0)
    return -1;
  OwnedDir listing = open_listing(dirpath);
  if (!listing) {
    log_error("opendir(%s): %s", dirpath, strerror(errno));
    return -1;
  }
  for (;;) {
    errno = 0;
    struct dirent* entry = readdir(listing.get());
    if (entry == nullptr) {
      if (errno == 0) return 0;
      log_error("readdir_r(%s): %d", dirpath, errno);
      tree->clear();
      return -1;
    }
    switch (examine(__func__, dirpath, entry->d_name)) {
      case Entry::kSkip:
        continue;
      case Entry::kFail:
        tree->clear();
        return -1;
      case Entry::kVDisk:
        break;
    }
    VDisk vdisk;
    memcpy(vdisk.vdiskuuid, entry->d_name, strlen(entry->d_name));
    if (VDiskTreeInsert(*tree, std::move(vdisk)) != nullptr) {
      log_error("Duplicate VDisk Link %s/%s", dirpath, entry->d_name);
      continue;
    }
    log_info("Load Node %u attach VDisk %s", nodeid, entry->d_name);
  }
}
